# The Python halves of the engine worker: the carried script against a scenario engine, and the
# development engine on PDFs made at test time. Run with the system interpreter, which has fitz.
foreach(name worker_script worker_engine)
  add_test(NAME managed_pdf2zh.${name}_py
           COMMAND /usr/bin/python3 -m unittest -v ${name}_test
           WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}/tests/managed_pdf2zh)
  set_tests_properties(managed_pdf2zh.${name}_py PROPERTIES ENVIRONMENT "PYTHONDONTWRITEBYTECODE=1" TIMEOUT 300)
endforeach()

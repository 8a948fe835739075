# The engine worker's tests beyond its GoogleTest program: the Python halves (the carried script
# against a scenario engine, the development engine on PDFs made at test time), run with the
# system interpreter, which has fitz; and velmora-invoke, which the command tests drive.
if(TARGET velmora-invoke AND TARGET velmora_managed_pdf2zh_tests)
  add_dependencies(velmora_managed_pdf2zh_tests velmora-invoke)
endif()
foreach(name worker_script worker_engine engine_units engine_text engine_fidelity engine_placement engine_math engine_pool
             engine_isolation engine_code engine_layout engine_lists engine_rotation engine_scan engine_links
             engine_structure)
  add_test(NAME managed_pdf2zh.${name}_py
           COMMAND /usr/bin/python3 -m unittest -v ${name}_test
           WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}/tests/managed_pdf2zh)
  set_tests_properties(managed_pdf2zh.${name}_py PROPERTIES ENVIRONMENT "PYTHONDONTWRITEBYTECODE=1" TIMEOUT 300)
endforeach()
# The fidelity test keeps source and translated pages side by side among the build's artefacts
# and looks into the built engine pack.
set_tests_properties(managed_pdf2zh.engine_fidelity_py PROPERTIES ENVIRONMENT
                     "PYTHONDONTWRITEBYTECODE=1;VELMORA_ARTIFACTS_DIR=${CMAKE_BINARY_DIR}/e2e-artifacts/pdf-fidelity;VELMORA_ENGINE_PACK=${VELMORA_ENGINE_PACK}")

# The engine worker script, carried in the program: src/managed_pdf2zh/velmora_pdf2zh_worker.py
# becomes worker_script_text() of the managed_pdf2zh library, regenerated when the file changes.
set(VELMORA_WORKER_SCRIPT ${CMAKE_SOURCE_DIR}/src/managed_pdf2zh/velmora_pdf2zh_worker.py)
set(VELMORA_WORKER_SCRIPT_CPP ${CMAKE_BINARY_DIR}/generated/worker_script_text.cpp)
add_custom_command(
  OUTPUT ${VELMORA_WORKER_SCRIPT_CPP}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/generated
  COMMAND ${CMAKE_COMMAND} -DIN=${VELMORA_WORKER_SCRIPT} -DOUT=${VELMORA_WORKER_SCRIPT_CPP}
          -DNAMESPACE=velmora::managed_pdf2zh -DFUNCTION=worker_script_text -P ${CMAKE_SOURCE_DIR}/cmake/embed_text.cmake
  DEPENDS ${VELMORA_WORKER_SCRIPT} ${CMAKE_SOURCE_DIR}/cmake/embed_text.cmake
  COMMENT "Embedding the engine worker script")
target_sources(velmora_managed_pdf2zh PRIVATE ${VELMORA_WORKER_SCRIPT_CPP})

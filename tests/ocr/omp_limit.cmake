# Run by ctest after the discovered test lists are read: one OpenMP thread for the engine's tests.
if(ocr_tests_TESTS)
  set_tests_properties(${ocr_tests_TESTS} PROPERTIES ENVIRONMENT_MODIFICATION "OMP_THREAD_LIMIT=set:1")
endif()

# cmake -DGENERATOR=qpk-docs -DOUTPUT=DIR -P GenerateDocs.cmake: runs the
# generator, then compresses each page as Debian installs them (gzip -9n: no
# name, no time stamp, so the bytes follow the text alone).
execute_process(COMMAND "${GENERATOR}" "${OUTPUT}" RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "qpk-docs failed")
endif()
file(GLOB pages "${OUTPUT}/man/*.1")
foreach(page IN LISTS pages)
  execute_process(COMMAND gzip -9nf "${page}" RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "cannot compress ${page}")
  endif()
endforeach()
file(TOUCH "${OUTPUT}/docs.stamp")

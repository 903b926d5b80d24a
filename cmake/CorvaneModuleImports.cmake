# cmake -DMODULE=<module> -DNM=<nm> -DOUT=<file> -P CorvaneModuleImports.cmake
#
# The project's functions a module of ours calls, written as linker options for the program that
# opens it (`-Wl,@<file>`): each is pulled into the program from the static libraries and exported
# to the module, while the program's other symbols stay private. A function the program cannot
# provide fails the program's link, not the module's opening on a user's box.
execute_process(COMMAND ${NM} -D --undefined-only ${MODULE} OUTPUT_VARIABLE out RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "nm ${MODULE} failed (${rc})")
endif()
string(REPLACE "\n" ";" lines "${out}")
set(opts "")
foreach(l IN LISTS lines)
  if(l MATCHES "U (_Z[A-Za-z0-9_]*7corvane[A-Za-z0-9_]*)$")
    string(APPEND opts "--undefined=${CMAKE_MATCH_1}\n--export-dynamic-symbol=${CMAKE_MATCH_1}\n")
  endif()
endforeach()
file(WRITE ${OUT}.tmp "${opts}")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)

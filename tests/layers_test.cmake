# The layer check run on small trees of its own: every include that points up, or from one client
# of frame/ into the other, is named, and so is printing in frame/; a tree of allowed includes
# passes.
#   cmake -DCHECK=<check_layers.cmake> -DWORK=<scratch directory> -P layers_test.cmake
cmake_minimum_required(VERSION 3.25)

# Runs the check on a tree of `file=include` pairs; `result` its status, `output` what it said.
function(check_tree name pairs result output)
  set(tree ${WORK}/${name})
  file(REMOVE_RECURSE ${tree})
  foreach(pair IN LISTS pairs)
    string(REPLACE "=" ";" parts "${pair}")
    list(GET parts 0 file)
    list(GET parts 1 header)
    file(APPEND ${tree}/${file} "#include \"${header}\"\n")
  endforeach()
  execute_process(COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${tree} -P ${CHECK}
                  RESULT_VARIABLE status ERROR_VARIABLE said OUTPUT_VARIABLE out)
  set(${result} ${status} PARENT_SCOPE)
  set(${output} "${said}${out}" PARENT_SCOPE)
endfunction()

set(allowed
    frame/a.cpp=core/x.hpp frame/a.cpp=io/x.hpp frame/a.cpp=convert/x.hpp
    frame/a.cpp=calibration/x.hpp frame/a.cpp=output/x.hpp frame/a.cpp=demosaic/x.hpp
    apps/b.cpp=frame/x.hpp apps/b.cpp=io/x.hpp library/c.cpp=frame/x.hpp
    library/c.cpp=zel2rgb/zel2rgb.hpp library/c.cpp=convert/x.hpp)
check_tree(allowed "${allowed}" status said)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "allowed includes refused:\n${said}")
endif()

set(refused
    frame/a.cpp=apps/x.hpp frame/b.cpp=library/x.hpp library/c.cpp=apps/x.hpp
    apps/d.cpp=library/x.hpp convert/e.cpp=frame/x.hpp io/f.cpp=frame/x.hpp
    core/g.cpp=frame/x.hpp frame/h.cpp=zel2rgb/zel2rgb.hpp)
check_tree(refused "${refused}" status said)
file(WRITE ${WORK}/refused/frame/i.cpp "void f() { std::fputs(\"x\", stdout); }\n")
file(WRITE ${WORK}/refused/frame/j.cpp "int g(char* s) { return std::snprintf(s, 2, \"x\"); }\n")
execute_process(COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${WORK}/refused -P ${CHECK}
                RESULT_VARIABLE status ERROR_VARIABLE said)
string(FIND "${said}" "frame/i.cpp prints" printing)
string(FIND "${said}" "frame/j.cpp" formatting)
if(printing EQUAL -1 OR NOT formatting EQUAL -1)
  message(FATAL_ERROR "printing in frame/ not told from formatting:\n${said}")
endif()
if(status EQUAL 0)
  message(FATAL_ERROR "includes against the layers passed")
endif()
foreach(pair IN LISTS refused)
  string(REPLACE "=" " includes " expected "${pair}")
  string(FIND "${said}" "${expected}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "not named: ${expected}\n${said}")
  endif()
endforeach()

# The ports of the demo's test configuration, for a table of build folders:
# each pair below 32768, where the kernel's range for client sockets' local
# ports begins, clear of the suites' fixed ports, and the optimised and
# sanitizer builds of one clone on pairs of their own.
# Run: cmake -DPORT_MODULE=<demo/test_port.cmake> -P test_port_test.cmake
include(${PORT_MODULE})

set(fixed_ports 9001 9002 19001 19002)
set(failures "")

function(check_pair folder)
  demo_test_port(port "${folder}")
  math(EXPR exchange_port "${port} + 1")
  if(port LESS 1024 OR exchange_port GREATER_EQUAL 32768)
    string(APPEND failures "\n  ${folder}: ${port}/${exchange_port} is outside 1024-32767")
  endif()
  foreach(fixed ${fixed_ports})
    if(port EQUAL fixed OR exchange_port EQUAL fixed)
      string(APPEND failures "\n  ${folder}: ${port}/${exchange_port} takes the fixed port ${fixed}")
    endif()
  endforeach()
  set(failures "${failures}" PARENT_SCOPE)
  set(pair_port ${port} PARENT_SCOPE)
endfunction()

# Clones by the folder that holds their build folders ("" for the folder
# names alone), then many more, as clean clones on CI might lie.
set(clones "" /tmp/x/ /work/wt/deploy/ /home/ci/price_socket/ /builds/price_socket/)
foreach(n RANGE 1 500)
  list(APPEND clones /tmp/clone-${n}/)
endforeach()

foreach(clone IN LISTS clones)
  check_pair("${clone}build")
  set(optimised ${pair_port})
  check_pair("${clone}build-asan")
  if(optimised EQUAL pair_port)
    string(APPEND failures "\n  ${clone}: build and build-asan share ${optimised}")
  endif()
endforeach()

if(failures)
  message(FATAL_ERROR "demo test ports:${failures}")
endif()

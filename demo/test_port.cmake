# demo_test_port(OUT FOLDER): the listener port of the demo's test
# configuration for the build folder FOLDER; the exchange stand-in takes
# OUT + 1. Included by demo/CMakeLists.txt and by the test of these ports.
#
# Each build folder gets a pair of its own, picked from a hash of its path,
# so that build trees on one machine (a clone's optimised and sanitizer
# builds, other clones) do not share them. The pairs lie in 20000-31999:
# above the fixed ports of the other suites (9001 and 9002 of the demo,
# 19001 and 19002 of the black-box tests) and below 32768, where the
# kernel's range for client sockets' local ports begins
# (/proc/sys/net/ipv4/ip_local_port_range), so that no client socket of a
# suite running beside the demo can hold them.
set(DEMO_TEST_PORT_FIRST 20000)
set(DEMO_TEST_PORT_PAIRS 6000)

function(demo_test_port out folder)
  string(MD5 hash "${folder}")
  string(SUBSTRING ${hash} 0 8 hash)
  math(EXPR port "${DEMO_TEST_PORT_FIRST} + (0x${hash} % ${DEMO_TEST_PORT_PAIRS}) * 2")
  set(${out} ${port} PARENT_SCOPE)
endfunction()

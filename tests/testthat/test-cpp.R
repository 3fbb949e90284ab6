# The C++ unit tests, compiled into the package, report into this suite.
run_cpp_tests("osmirR")

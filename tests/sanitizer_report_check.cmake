# Runs the sanitizer report probe once per kind of fault, with the options the README gives
# for a whole-suite run, and checks that the process fails and that its report is a file of
# its own under log_path (not only text on standard error, which a test that captures a
# child's output would see as an exit code alone).
#   cmake -DPROBE=<sanitizer_report_probe> -DOUT=<scratch folder> -P sanitizer_report_check.cmake

file(REMOVE_RECURSE "${OUT}")
file(MAKE_DIRECTORY "${OUT}")
set(failures "")
foreach(kind_and_text "ubsan|runtime error: signed integer overflow" "asan|ERROR: AddressSanitizer: heap-use-after-free")
  string(REPLACE "|" ";" parts "${kind_and_text}")
  list(GET parts 0 kind)
  list(GET parts 1 expected)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env
            "ASAN_OPTIONS=halt_on_error=1:detect_leaks=1:log_path=${OUT}/${kind}-run/asan"
            "UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1:log_path=${OUT}/${kind}-run/ubsan"
            "${PROBE}" ${kind}
    RESULT_VARIABLE code OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(code EQUAL 0)
    string(APPEND failures "${kind}: the probe ended with 0 after its fault\n")
  endif()
  file(GLOB reports "${OUT}/${kind}-run/${kind}.*")
  list(LENGTH reports count)
  if(NOT count EQUAL 1)
    string(APPEND failures "${kind}: ${count} report files under log_path instead of 1; standard error was:\n${err}\n")
  else()
    file(READ "${reports}" report)
    string(FIND "${report}" "${expected}" at)
    if(at EQUAL -1)
      string(APPEND failures "${kind}: the report file lacks \"${expected}\":\n${report}\n")
    endif()
  endif()
endforeach()
if(failures)
  message(FATAL_ERROR "${failures}")
endif()

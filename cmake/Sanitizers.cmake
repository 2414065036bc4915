# Instrumented builds (all need clang):
#   TALLY_SANITIZE  AddressSanitizer + UndefinedBehaviorSanitizer; any report ends the process.
#   TALLY_TSAN      ThreadSanitizer.
#   TALLY_FUZZ      the same as TALLY_SANITIZE, plus the libFuzzer targets of fuzz/.
set(_tally_instrumented OFF)
if(TALLY_SANITIZE OR TALLY_FUZZ)
  if(TALLY_TSAN)
    message(FATAL_ERROR "TALLY_TSAN cannot be combined with TALLY_SANITIZE or TALLY_FUZZ")
  endif()
  set(_tally_san -fsanitize=address,undefined -fno-sanitize-recover=all)
  set(_tally_instrumented ON)
elseif(TALLY_TSAN)
  set(_tally_san -fsanitize=thread)
  set(_tally_instrumented ON)
endif()

if(_tally_instrumented)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "sanitizer builds need clang: -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang")
  endif()
  # Line tables are enough for symbolised reports and much quicker to build than full -g.
  add_compile_options(${_tally_san} -fno-omit-frame-pointer -gline-tables-only)
  add_link_options(${_tally_san})
  if(TALLY_FUZZ)
    # Coverage feedback from every library; only the fuzz targets link libFuzzer's main.
    add_compile_options(-fsanitize=fuzzer-no-link)
  endif()
endif()

# The environment every test runs with (the GoogleTest executables, the black-box tests and the
# programs they start). In an instrumented build every report is written below
# sanitizer-reports/ of the build directory as well, so a report from a child process whose exit
# status no test looks at still fails the run (see tally_check_sanitizer_reports()).
set(TALLY_TEST_ENV
  "TZ=Europe/Moscow;TALLY_SOURCE_DIR=${CMAKE_SOURCE_DIR};TALLY_BINARY_DIR=${CMAKE_BINARY_DIR}")
set(TALLY_SANITIZER_REPORTS ${CMAKE_BINARY_DIR}/sanitizer-reports)
if(_tally_instrumented)
  set(_log "log_path=${TALLY_SANITIZER_REPORTS}/report:log_exe_name=1")
  list(APPEND TALLY_TEST_ENV
    "ASAN_OPTIONS=halt_on_error=1:detect_leaks=1:strict_init_order=1:${_log}"
    "LSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/cmake/lsan.supp:print_suppressions=0:${_log}"
    "UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1:${_log}"
    "TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=${CMAKE_SOURCE_DIR}/cmake/tsan.supp:${_log}")
endif()

# Makes test `name` part of the report check of an instrumented build; nothing otherwise.
function(tally_check_sanitizer_reports name)
  if(_tally_instrumented)
    set_tests_properties(${name} PROPERTIES FIXTURES_REQUIRED sanitizer_reports)
  endif()
endfunction()

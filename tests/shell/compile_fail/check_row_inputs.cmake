# Compiles row_inputs.cpp with its mistakes: each must fail with its own
# message, and the well-formed row beside them must give no error at all.
# Run as: cmake -DCXX=<compiler> -DSOURCE=<row_inputs.cpp> -DINCLUDE=<src> -P check_row_inputs.cmake
execute_process(COMMAND ${CXX} -std=c++20 -fsyntax-only -I${INCLUDE} -DLRPM_ROW_MISTAKES ${SOURCE}
  RESULT_VARIABLE result ERROR_VARIABLE errors)
if(result EQUAL 0)
  message(FATAL_ERROR "rows with mistakes compiled")
endif()
# Counted on the compiler's error lines, not on the source lines it quotes.
function(expect_count text count)
  string(REGEX MATCHALL "error:[^\n]*${text}" found "${errors}")
  list(LENGTH found found_count)
  if(NOT found_count EQUAL count)
    message(FATAL_ERROR "expected ${count} errors \"${text}\", found ${found_count}:\n${errors}")
  endif()
endfunction()
# An undeclared argument and the key read with another kind; the calling
# window not taken; a key taken twice; the calling window after an argument.
expect_count("the command's row does not take this argument" 2)
expect_count("the command's row does not take the calling window" 1)
expect_count("a row takes each argument key once" 1)
expect_count("the calling window is a row's first input" 1)
expect_count("" 5)

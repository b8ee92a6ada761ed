if(TAVMIRA_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
if(TAVMIRA_FUZZ)
  # g++ has no libFuzzer of its own: basic-block and comparison callbacks, turned into
  # libFuzzer's coverage by fuzz/shim.cpp.
  add_compile_options(-fsanitize-coverage=trace-pc,trace-cmp)
endif()

# tavmira_asan_only(<sources>): units of the current folder that are mostly Boost.Beast and
# Asio templates or glue generated from a list. UndefinedBehaviorSanitizer instruments every
# one of those templates at a high compile cost and checks little of our own code there;
# AddressSanitizer stays on.
function(tavmira_asan_only)
  if(TAVMIRA_SANITIZE)
    set_property(SOURCE ${ARGN} APPEND PROPERTY COMPILE_OPTIONS -fno-sanitize=undefined)
  endif()
endfunction()

if(TAVMIRA_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
if(TAVMIRA_FUZZ)
  # g++ has no libFuzzer of its own: basic-block and comparison callbacks, turned into
  # libFuzzer's coverage by fuzz/shim.cpp.
  add_compile_options(-fsanitize-coverage=trace-pc,trace-cmp)
endif()

# Four checks of UndefinedBehaviorSanitizer stay off: "null" (AddressSanitizer reports the
# dereference itself), "alignment" (x86-64 loads any address), "vptr" and "pointer-overflow".
# Their records of source places made up nearly all the programs' data (100 MB in the node
# program, scanned by LeakSanitizer at every exit, relocated at every start) and a third of
# the compile time; the checks that find our faults (overflow, shifts, bounds, bool and enum
# values, unreachable code, division) stay on.
# Programs link at fixed addresses: a position-independent node program spent 0.7 s of each
# start relocating those records, and the tests start it hundreds of times.
if(TAVMIRA_SANITIZE)
  add_compile_options(-fsanitize=address,undefined
                      -fno-sanitize=null,alignment,vptr,pointer-overflow
                      -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined -no-pie)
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

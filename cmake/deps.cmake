# The include check: every header a target includes (directly or through its own headers) must
# belong to the target itself or to one it links, every link must be used and go down the layers
# of cmake/check_deps.py, and the link graph of our targets must have no cycle. The graph is
# written at configure time; the check runs in every build whose sources changed, so a wrong
# include fails the build that introduces it.

# Collects the targets of dir and of its subdirectories into the variable out.
function(_tavmira_collect_targets dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    _tavmira_collect_targets(${sub} more)
    list(APPEND targets ${more})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

function(tavmira_check_deps)
  find_program(TAVMIRA_PYTHON3 NAMES python3 REQUIRED)
  _tavmira_collect_targets(${PROJECT_SOURCE_DIR} targets)
  set(graph "")
  set(inputs "")
  foreach(t IN LISTS targets)
    get_target_property(type ${t} TYPE)
    if(NOT type MATCHES "^(STATIC_LIBRARY|INTERFACE_LIBRARY|EXECUTABLE)$")
      continue()
    endif()
    get_target_property(dir ${t} SOURCE_DIR)
    string(APPEND graph "target\t${t}\t${type}\t${dir}\n")
    get_target_property(sources ${t} SOURCES)
    if(sources)
      foreach(s IN LISTS sources)
        get_filename_component(s ${s} ABSOLUTE BASE_DIR ${dir})
        string(APPEND graph "source\t${t}\t${s}\n")
        list(APPEND inputs ${s})
      endforeach()
    endif()
    get_target_property(headers ${t} TAVMIRA_HEADERS)
    if(headers)
      foreach(h IN LISTS headers)
        string(APPEND graph "header\t${t}\t${h}\n")
      endforeach()
    endif()
    foreach(prop LINK_LIBRARIES INTERFACE_LINK_LIBRARIES)
      if(type STREQUAL "INTERFACE_LIBRARY" AND prop STREQUAL "LINK_LIBRARIES")
        continue()
      endif()
      get_target_property(deps ${t} ${prop})
      if(deps)
        foreach(d IN LISTS deps)
          if(TARGET ${d})
            get_target_property(real ${d} ALIASED_TARGET)
            if(real)
              set(d ${real})
            endif()
          endif()
          string(APPEND graph "${prop}\t${t}\t${d}\n")
        endforeach()
      endif()
    endforeach()
  endforeach()
  file(GLOB_RECURSE headers ${PROJECT_SOURCE_DIR}/src/*.h ${PROJECT_SOURCE_DIR}/platform/*.h
       ${PROJECT_SOURCE_DIR}/tests/*.h ${PROJECT_SOURCE_DIR}/bench/*.h)
  list(FILTER headers EXCLUDE REGEX "/node_modules/")
  list(APPEND inputs ${headers})
  set(out ${PROJECT_BINARY_DIR}/deps)
  file(MAKE_DIRECTORY ${out})
  file(WRITE ${out}/graph.tsv.in "${graph}")
  configure_file(${out}/graph.tsv.in ${out}/graph.tsv COPYONLY)
  # Without the test programs a test's helper source is compiled by none.
  set(noTests)
  if(NOT TAVMIRA_TESTS)
    set(noTests --no-tests)
  endif()
  add_custom_command(OUTPUT ${out}/checked
    COMMAND ${TAVMIRA_PYTHON3} ${PROJECT_SOURCE_DIR}/cmake/check_deps.py
            --root ${PROJECT_SOURCE_DIR} --graph ${out}/graph.tsv
            ${noTests}
    COMMAND ${CMAKE_COMMAND} -E touch ${out}/checked
    DEPENDS ${PROJECT_SOURCE_DIR}/cmake/check_deps.py ${out}/graph.tsv ${inputs}
    COMMENT "Checking includes against the link graph"
    VERBATIM)
  add_custom_target(check_deps ALL DEPENDS ${out}/checked)
  if(TAVMIRA_TESTS)
    add_test(NAME CheckDeps.Rules
      COMMAND ${TAVMIRA_PYTHON3} ${PROJECT_SOURCE_DIR}/cmake/check_deps_test.py)
    set_tests_properties(CheckDeps.Rules PROPERTIES TIMEOUT 60)
  endif()
endfunction()

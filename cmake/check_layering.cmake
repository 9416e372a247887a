# Fails when a source file of the module includes something outside the module
# tree, the platform's kernel interface or the shared board catalogue, or a
# standard header whose types take their memory from the process heap: the
# module keeps fixed tables and pools and the platform's allocators. The
# standard headers it may use are those without such types (<cstddef>,
# <cstdint>, <cstring>, <cstdarg>, <cstdio>, <array>, <span>, <bit>,
# <algorithm>, <type_traits>, <initializer_list>, ...).
file(GLOB_RECURSE sources "${ROOT}/src/zknrd/*.cpp" "${ROOT}/src/zknrd/*.h")
set(allowed "${ROOT}/src/zknrd" "${ROOT}/src/platform/include/kernel" "${ROOT}/src/common/include")
set(search "${ROOT}/src/zknrd" "${ROOT}/src/platform/include" "${ROOT}/src/common/include")
# Standard containers, strings, smart pointers, streams and the other
# standard types that allocate as they go.
set(heap_headers "vector|deque|list|forward_list|map|set|unordered_map|unordered_set|queue|stack|string|memory|\
memory_resource|functional|any|regex|sstream|iostream|istream|ostream|fstream|strstream|valarray|thread|future")
set(bad "")
foreach(src IN LISTS sources)
  file(STRINGS "${src}" lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
  get_filename_component(dir "${src}" DIRECTORY)
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\".*" "\\1" inc "${line}")
    set(found "")
    foreach(base IN ITEMS "${dir}" ${search})
      get_filename_component(cand "${base}/${inc}" ABSOLUTE)
      if(EXISTS "${cand}")
        set(found "${cand}")
        break()
      endif()
    endforeach()
    set(ok FALSE)
    if(found)
      foreach(a IN LISTS allowed)
        string(FIND "${found}" "${a}/" pos)
        if(pos EQUAL 0)
          set(ok TRUE)
        endif()
      endforeach()
    endif()
    if(NOT ok)
      list(APPEND bad "${src}: #include \"${inc}\"")
    endif()
  endforeach()
  file(STRINGS "${src}" angle REGEX "^[ \t]*#[ \t]*include[ \t]*<(zkplat|sim|platform|machine|media)/")
  foreach(line IN LISTS angle)
    list(APPEND bad "${src}: ${line}")
  endforeach()
  file(STRINGS "${src}" heap REGEX "^[ \t]*#[ \t]*include[ \t]*<(${heap_headers})>")
  foreach(line IN LISTS heap)
    list(APPEND bad "${src}: ${line} (a standard type that allocates from the process heap)")
  endforeach()
endforeach()
if(bad)
  string(REPLACE ";" "\n  " msg "${bad}")
  message(FATAL_ERROR "The module includes files outside its allowed trees, or standard headers of heap types:\n  ${msg}")
endif()

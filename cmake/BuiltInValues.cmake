# Values compiled into the agent that a build may set (CMake cache entries),
# and what the tests must know of each: whether this build took the default
# its line in CMakeLists.txt gives, or was given another value on purpose.
#
# That is told from what CMake records of the entry, never by comparing its
# value with the default: a slip in a default would then count as a value
# chosen on purpose, and the check of the documented values would skip it.
# The default is taken only where no entry exists before its CACHE line (a
# fresh build folder, or after -U), and the value it took is then kept
# beside the entry (<name>_DEFAULT_TAKEN). An entry that exists before that
# was given to CMake (-D, a preset, an initial cache: on a first configure
# or any later one) and keeps no such record, so it stays a chosen value on
# every reconfigure; a value set later (-D on a reconfigure, cmake-gui)
# differs from the one kept.

# dorvane_built_in_value(NAME DEFAULT DOC): the STRING cache entry NAME,
# DEFAULT unless it is given another value.
function(dorvane_built_in_value name default doc)
  set(takes_default OFF)
  if(NOT DEFINED CACHE{${name}})
    set(takes_default ON)
  endif()
  set(${name} "${default}" CACHE STRING "${doc}")
  if(takes_default)
    set(${name}_DEFAULT_TAKEN "$CACHE{${name}}" CACHE INTERNAL "The value ${name} took from its default")
  endif()
endfunction()

# dorvane_built_in_value_is_default(NAME RESULT): RESULT is true where the
# entry NAME still holds the default it took, false where it was given
# another value.
function(dorvane_built_in_value_is_default name result)
  if(DEFINED CACHE{${name}_DEFAULT_TAKEN} AND "$CACHE{${name}}" STREQUAL "$CACHE{${name}_DEFAULT_TAKEN}")
    set(${result} true PARENT_SCOPE)
  else()
    set(${result} false PARENT_SCOPE)
  endif()
endfunction()

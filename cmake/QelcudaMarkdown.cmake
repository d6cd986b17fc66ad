# Code blocks of the project's Markdown pages, for the tests that build them as written.
#
# readme_block(<text> <marker> <result var>): the fenced block right after the line
# "<!-- <marker> -->" of the Markdown text, without its fence lines; a missing marker, a
# marker without a block right after it or an unclosed block stops with an error.
function(readme_block text marker result)
  string(FIND "${text}" "<!-- ${marker} -->\n" _at)
  if(_at LESS 0)
    message(FATAL_ERROR "README.md has no line '<!-- ${marker} -->'")
  endif()
  string(SUBSTRING "${text}" ${_at} -1 _rest)
  if(NOT _rest MATCHES "^<!-- [^\n]* -->\n```[a-z]*\n")
    message(FATAL_ERROR "README.md: no fenced block right after '<!-- ${marker} -->'")
  endif()
  string(LENGTH "${CMAKE_MATCH_0}" _skip)
  string(SUBSTRING "${_rest}" ${_skip} -1 _rest)
  string(FIND "${_rest}" "\n```" _end)
  if(_end LESS 0)
    message(FATAL_ERROR "README.md: the block after '<!-- ${marker} -->' is not closed")
  endif()
  string(SUBSTRING "${_rest}" 0 ${_end} _block)
  set(${result} "${_block}\n" PARENT_SCOPE)
endfunction()

# markdown_snippets(<file> <result var>): the names NAME of every "<!-- snippet NAME -->"
# line of the file, in order.
function(markdown_snippets file result)
  file(STRINGS "${file}" _lines REGEX "^<!-- snippet [^ ]+ -->$")
  set(_names "")
  foreach(_line IN LISTS _lines)
    string(REGEX REPLACE "^<!-- snippet ([^ ]+) -->$" "\\1" _name "${_line}")
    list(APPEND _names "${_name}")
  endforeach()
  set(${result} "${_names}" PARENT_SCOPE)
endfunction()

# qb_write_if_changed(path text): writes the file only when its text differs, so that a generated
# source whose input did not change keeps its time stamp and rebuilds nothing. For the scripts
# that generate sources at build time (run with cmake -P).
function(qb_write_if_changed path text)
  if(EXISTS "${path}")
    file(READ "${path}" old)
    if(old STREQUAL text)
      return()
    endif()
  endif()
  file(WRITE "${path}" "${text}")
endfunction()

# Installs the sample host: only its files under version control. make run serves callers from
# examples/host, so a run leaves its SSH host key, uploads, log and mail there; none of that may
# reach another machine. The list is taken when the install runs, so a file added to git since
# the configure counts. A source tree without git (an exported one holds only what git had)
# installs the directory as it stands.
# In: CORVELLA_SAMPLE_SOURCE (examples/host), CORVELLA_SAMPLE_DIR (below the prefix).
set(sample "${CORVELLA_SAMPLE_SOURCE}")
execute_process(COMMAND git -c core.quotePath=false ls-files -- .
                WORKING_DIRECTORY "${sample}" RESULT_VARIABLE listed OUTPUT_VARIABLE names ERROR_QUIET)
if(listed EQUAL 0 AND names)
  string(REPLACE "\n" ";" names "${names}")
else()
  message(WARNING "${sample} is not in a git checkout: its files are installed as they stand")
  file(GLOB_RECURSE names RELATIVE "${sample}" "${sample}/*")
endif()
foreach(name IN LISTS names)
  # A file deleted but not yet committed is no longer there.
  if(name AND EXISTS "${sample}/${name}")
    get_filename_component(below "${name}" DIRECTORY)
    file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/${CORVELLA_SAMPLE_DIR}/${below}" TYPE FILE
         FILES "${sample}/${name}")
  endif()
endforeach()

cmake_minimum_required(VERSION 3.25)
# Copies the page's sources from SOURCE into WORK, leaving out the packages and
# build output (node_modules, dist), and removes files that are no longer in
# SOURCE. Run with: cmake -DSOURCE=... -DWORK=... -P ui-sources.cmake
file(GLOB_RECURSE wanted RELATIVE ${SOURCE} ${SOURCE}/*)
list(FILTER wanted EXCLUDE REGEX "^(node_modules|dist)/")
file(GLOB_RECURSE present RELATIVE ${WORK} ${WORK}/*)
list(FILTER present EXCLUDE REGEX "^(node_modules|dist)/")
foreach(f IN LISTS present)
  if(NOT f IN_LIST wanted)
    file(REMOVE ${WORK}/${f})
  endif()
endforeach()
foreach(f IN LISTS wanted)
  get_filename_component(dir ${WORK}/${f} DIRECTORY)
  file(COPY ${SOURCE}/${f} DESTINATION ${dir})
endforeach()

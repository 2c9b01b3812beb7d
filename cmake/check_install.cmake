# Installs the build BUILD_DIR into PREFIX (emptied first) and checks the layout: exactly the
# files FILES (names below bin/) besides each other as in the build's bin/, none writable by group
# or others, each finding every library it needs (a plug-in: with those of bin/), and the
# assignment program running from there: it assigns a document to the connector CONNECTOR,
# installed elsewhere with no affinity host beside it; and the conversion command converting a
# scan that MAKE_RMZ_SCAN writes.
# Usage: cmake -DBUILD_DIR=... -DPREFIX=... -DFILES=a|b|... -DCONNECTOR=... -DMAKE_RMZ_SCAN=...
#        -P check_install.cmake
string(REPLACE "|" ";" FILES "${FILES}")
file(REMOVE_RECURSE ${PREFIX})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${PREFIX}
                RESULT_VARIABLE result OUTPUT_QUIET)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "cmake --install failed: ${result}")
endif()

set(bin ${PREFIX}/bin)
file(GLOB_RECURSE installed RELATIVE ${bin} ${bin}/*)
list(SORT installed)
set(expected ${FILES})
list(SORT expected)
if(NOT installed STREQUAL expected)
  message(FATAL_ERROR "installed bin/ holds\n  ${installed}\nexpected\n  ${expected}")
endif()

foreach(name ${FILES})
  if(NOT EXISTS ${BUILD_DIR}/bin/${name})
    message(FATAL_ERROR "${name} is installed but the build has no bin/${name}")
  endif()
  get_filename_component(folder ${bin}/${name} DIRECTORY)
  execute_process(COMMAND stat -c %A ${bin}/${name} ${folder} ${bin}
                  OUTPUT_VARIABLE modes)
  string(REGEX MATCH "^.....w|^........w|\n.....w|\n........w" writable "${modes}")
  if(writable)
    message(FATAL_ERROR "${name} or its folder is writable by group or others:\n${modes}")
  endif()
  # A plug-in finds the libraries of its host already loaded from bin/.
  set(path "")
  if(name MATCHES "^PointCloudExporters/")
    set(path LD_LIBRARY_PATH=${bin})
  endif()
  execute_process(COMMAND ${CMAKE_COMMAND} -E env ${path} ldd ${bin}/${name}
                  OUTPUT_VARIABLE libraries ERROR_QUIET)
  string(FIND "${libraries}" "not found" missing)
  if(NOT missing EQUAL -1)
    message(FATAL_ERROR "${name} misses a library when installed:\n${libraries}")
  endif()
endforeach()

execute_process(COMMAND ${bin}/TesmoBridgeAssign.exe --help RESULT_VARIABLE result
                OUTPUT_QUIET ERROR_QUIET)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "the installed TesmoBridgeAssign.exe --help exits with ${result}")
endif()

# One connector named in a registry file, in a folder of its own without a host; a staging
# folder with a document it takes and one it does not.
set(run ${PREFIX}/run)
file(MAKE_DIRECTORY ${run}/connectors ${run}/stage/plant ${run}/registry)
file(COPY_FILE ${CONNECTOR} ${run}/connectors/PlxConnector.dll)
file(WRITE ${run}/connectors/PlxConnector.dll.table "*.plx\t5\tPlxConnector\n")
file(WRITE ${run}/registry.reg "Windows Registry Editor Version 5.00\n\n"
     "[HKEY_LOCAL_MACHINE\\Software\\Kovrane\\TesmoBridges\\PlxConnector]\n"
     "\"BridgeLibraryPath\"=\"${run}/connectors/PlxConnector.dll\"\n")
file(CHMOD ${run}/registry.reg PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
file(WRITE ${run}/stage/plant/pumps.plx "document\n")
file(WRITE ${run}/stage/plant/notes.txt "document\n")
execute_process(COMMAND ${CMAKE_COMMAND} -E env KOVRANE_REGISTRY_FILE=${run}/registry.reg
                        ${bin}/TesmoBridgeAssign.exe --fwk-staging-dir ${run}/stage
                        --server-repository Install --registry-dir ${run}/registry
                        --fwk-search-in-staging-dir
                RESULT_VARIABLE result OUTPUT_VARIABLE log ERROR_VARIABLE log)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "the installed TesmoBridgeAssign.exe exits with ${result}:\n${log}")
endif()
file(READ ${run}/registry/bridges.txt bridges)
if(NOT bridges MATCHES "^PlxConnector;[^;\n]*pumps\\.plx;0\n$")
  message(FATAL_ERROR "the installed TesmoBridgeAssign.exe wrote the bridge list\n${bridges}\n"
                      "expected one line for pumps.plx; its log:\n${log}")
endif()

file(MAKE_DIRECTORY ${run}/scans)
execute_process(COMMAND ${MAKE_RMZ_SCAN} ${run}/scans/fence.rmz line 2000 RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "make_rmz_scan exits with ${result}")
endif()
execute_process(COMMAND ${bin}/convert_scans --levels ${run}/fence.tzv ${run}/scans/*.rmz
                RESULT_VARIABLE result OUTPUT_VARIABLE log ERROR_VARIABLE log)
if(NOT result EQUAL 0 OR NOT log MATCHES "level 0: 2000 points")
  message(FATAL_ERROR "the installed convert_scans exits with ${result}:\n${log}")
endif()
file(REMOVE_RECURSE ${PREFIX})

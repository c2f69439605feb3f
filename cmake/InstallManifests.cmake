# Install step: writes each browser's system-wide native-messaging manifest for both hosts,
# naming them under the prefix of this install. scripts/native-manifest.sh knows the names,
# ids and folders; this file only asks it. Chrome's folder is in /etc/opt, where a package may
# put nothing: its manifests go to VENK_CHROME_MANIFESTS_DIR and the package's postinst links
# them into Chrome's folder.
foreach(browser chromium chrome firefox)
  if(browser STREQUAL "chrome")
    set(dir ${CMAKE_INSTALL_PREFIX}/${VENK_CHROME_MANIFESTS_DIR})
  else()
    execute_process(COMMAND bash ${VENK_MANIFEST_SCRIPT} dir ${browser} system
                    OUTPUT_VARIABLE dir OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  endif()
  foreach(kit_host orvana:OrvanaHost.Hestor.x86 daviro:DaviroHost.Quilm.x86)
    string(REPLACE ":" ";" kit_host ${kit_host})
    list(GET kit_host 0 kit)
    list(GET kit_host 1 host)
    execute_process(COMMAND bash ${VENK_MANIFEST_SCRIPT} name ${kit}
                    OUTPUT_VARIABLE name OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
    set(work ${VENK_MANIFEST_WORK}/${browser})
    file(MAKE_DIRECTORY ${work})
    execute_process(
      COMMAND bash ${VENK_MANIFEST_SCRIPT} manifest ${browser} ${kit}
              ${CMAKE_INSTALL_PREFIX}/${VENK_HOSTS_DIR}/${host}
      OUTPUT_FILE ${work}/${name}.json COMMAND_ERROR_IS_FATAL ANY)
    file(INSTALL DESTINATION ${dir} TYPE FILE
         PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ FILES ${work}/${name}.json)
  endforeach()
endforeach()

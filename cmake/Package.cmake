# What `cmake --install` puts on a machine and how cpack makes a Debian package of it.
#   hosts      PREFIX/lib/venk/hosts         (the browsers start them through the manifests)
#   plug-ins   PREFIX/lib/venk/plugins
#   tools      PREFIX/bin
#   manifests  each browser's system folder, as scripts/native-manifest.sh names it; Chrome's
#              in PREFIX/share/venk, linked into its folder by the package's postinst
#   state      /var/lib/venk, the machine state the programs use when no variable says otherwise
set(VENK_HOSTS_DIR lib/venk/hosts)
set(VENK_PLUGINS_DIR lib/venk/plugins)
set(VENK_MACHINE_STATE_DIR /var/lib/venk)
set(VENK_CHROME_MANIFESTS_DIR share/venk/chrome-native-messaging-hosts)

set(installed OrvanaHost.Hestor.x86 DaviroHost.Quilm.x86 venkctl nmclient npOrvana.Hestor.x86
              npOrvana.Daviro.Quilm venk_dialogs)
# Symbols bound at load time, so the relocation tables can be read-only all along.
foreach(target ${installed})
  target_link_options(${target} PRIVATE -Wl,-z,relro,-z,now)
endforeach()
install(TARGETS OrvanaHost.Hestor.x86 DaviroHost.Quilm.x86 RUNTIME DESTINATION ${VENK_HOSTS_DIR})
# The dialogs, loaded by the hosts from their own folder when one is shown.
install(TARGETS venk_dialogs LIBRARY DESTINATION ${VENK_HOSTS_DIR}
        PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
install(TARGETS venkctl nmclient RUNTIME DESTINATION bin)
# A browser maps a plug-in, nothing runs it: no execute bit.
install(TARGETS npOrvana.Hestor.x86 npOrvana.Daviro.Quilm LIBRARY DESTINATION ${VENK_PLUGINS_DIR}
        PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
install(DIRECTORY DESTINATION ${VENK_MACHINE_STATE_DIR}
        DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                              WORLD_READ WORLD_EXECUTE)

# The manifests name the hosts where this install puts them, so they are written at install
# time, when the prefix is known (cpack installs with the package's own prefix).
install(CODE "set(VENK_MANIFEST_SCRIPT \"${PROJECT_SOURCE_DIR}/scripts/native-manifest.sh\")
set(VENK_MANIFEST_WORK \"${CMAKE_CURRENT_BINARY_DIR}/manifests\")
set(VENK_HOSTS_DIR \"${VENK_HOSTS_DIR}\")
set(VENK_CHROME_MANIFESTS_DIR \"${VENK_CHROME_MANIFESTS_DIR}\")")
install(SCRIPT ${CMAKE_CURRENT_LIST_DIR}/InstallManifests.cmake)

set(doc share/doc/venk)
configure_file(${PROJECT_SOURCE_DIR}/packaging/debian/changelog.in
               ${CMAKE_CURRENT_BINARY_DIR}/packaging/changelog.Debian @ONLY)
add_custom_command(
  OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/packaging/changelog.Debian.gz
  COMMAND gzip -9nf -k changelog.Debian
  WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/packaging
  DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/packaging/changelog.Debian)
set(manpages)
foreach(page venkctl.1 nmclient.1)
  add_custom_command(
    OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/packaging/${page}.gz
    COMMAND gzip -9nc ${PROJECT_SOURCE_DIR}/packaging/man/${page} >
            ${CMAKE_CURRENT_BINARY_DIR}/packaging/${page}.gz
    DEPENDS ${PROJECT_SOURCE_DIR}/packaging/man/${page})
  list(APPEND manpages ${CMAKE_CURRENT_BINARY_DIR}/packaging/${page}.gz)
endforeach()
add_custom_target(venk_package_docs ALL
                  DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/packaging/changelog.Debian.gz ${manpages})
# What the install holds. Installing and cpack build only this, not every test and benchmark.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)
add_custom_target(venk_package_content)
add_dependencies(venk_package_content OrvanaHost.Hestor.x86 DaviroHost.Quilm.x86 venkctl nmclient
                 npOrvana.Hestor.x86 npOrvana.Daviro.Quilm venk_dialogs venk_package_docs)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/debian/copyright
              ${CMAKE_CURRENT_BINARY_DIR}/packaging/changelog.Debian.gz DESTINATION ${doc})
install(FILES ${manpages} DESTINATION share/man/man1)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/lintian/venk DESTINATION share/lintian/overrides)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME venk)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "venk developers <kits@venk.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "certificate kits for web pages: signing and enrollment hosts")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "Two kits let a web page use the X.509 certificates and private keys a
person keeps in key containers, certificate stores and USB keys, without
the page ever touching key material: the signing kit signs messages as
PKCS#7 (RSA or SM2), the enrollment kit generates keys and certificate
requests and installs what the CA issued.

This package installs both native-messaging hosts with their manifests
for Chromium, Chrome and Firefox, both NPAPI plug-ins, and the venkctl and
nmclient tools.")
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Dependencies come from the libraries the programs link, through dpkg-shlibdeps,
# and p11-kit, which the programs load when a token provider lists its modules.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libp11-kit0")
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS OFF)
set(CPACK_STRIP_FILES ON)
set(CPACK_SET_DESTDIR ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# The maintainer scripts learn Chrome's manifest folder from the one script that knows it.
execute_process(COMMAND bash ${PROJECT_SOURCE_DIR}/scripts/native-manifest.sh dir chrome system
                OUTPUT_VARIABLE VENK_CHROME_SYSTEM_DIR OUTPUT_STRIP_TRAILING_WHITESPACE
                COMMAND_ERROR_IS_FATAL ANY)
set(VENK_CHROME_MANIFESTS_PATH ${CPACK_PACKAGING_INSTALL_PREFIX}/${VENK_CHROME_MANIFESTS_DIR})
foreach(script postinst postrm)
  configure_file(${PROJECT_SOURCE_DIR}/packaging/debian/${script}.in
                 ${CMAKE_CURRENT_BINARY_DIR}/packaging/${script} @ONLY)
endforeach()
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_CURRENT_BINARY_DIR}/packaging/postinst ${CMAKE_CURRENT_BINARY_DIR}/packaging/postrm
    ${PROJECT_SOURCE_DIR}/packaging/debian/conffiles)
include(CPack)

# Builds the package from this tree and installs it into a throw-away copy of the machine.
# Sanitizer and fuzzing builds make no package a person would install.
if(NOT VENK_SANITIZE AND NOT VENK_FUZZ)
  add_test(NAME package COMMAND bash ${PROJECT_SOURCE_DIR}/tests/package/package_test.sh
                                ${PROJECT_SOURCE_DIR} ${CMAKE_BINARY_DIR})
  set_tests_properties(package PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 900)
endif()

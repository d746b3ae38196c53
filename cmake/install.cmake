# Installing and packaging: the binary in bin/, the chat page with its gzip copy in
# share/parley/router/, the systemd unit in lib/systemd/system/; `cpack -G DEB` makes a Debian
# package of the same files. Only a build configured with PARLEY_INSTALLED_PAGE=ON installs: its
# binary serves the page from the installed place (see CMakeLists.txt).
#
# The gzip copy. The service keeps a gzip copy beside the page and writes it itself on the first
# gzip request, but an installed page's folder is read-only to it (a package's files, and
# ProtectSystem=strict in the unit). So the copy is made here, at build time, exactly as the
# service names it, with the page's modification time; install keeps both times, and the service
# finds the copy up to date and serves it. Should the page be edited in place later, the copy is
# stale and the service, unable to replace it, sends the page uncompressed.

set(PARLEY_PAGE_SOURCE "${CMAKE_CURRENT_SOURCE_DIR}/src/router/home.html")
set(PARLEY_PAGE_COPY "${CMAKE_CURRENT_BINARY_DIR}/page/home.html.parley.gz")  # files::kGzipCopySuffix
add_custom_command(
  OUTPUT "${PARLEY_PAGE_COPY}"
  COMMAND ${CMAKE_COMMAND} -E make_directory "${CMAKE_CURRENT_BINARY_DIR}/page"
  COMMAND sh -c "gzip -6 -n -c \"$0\" > \"$1\" && touch -r \"$0\" \"$1\""
          "${PARLEY_PAGE_SOURCE}" "${PARLEY_PAGE_COPY}"
  DEPENDS "${PARLEY_PAGE_SOURCE}"
  COMMENT "Compressing the chat page for installing"
  VERBATIM)
add_custom_target(parley_page_copy ALL DEPENDS "${PARLEY_PAGE_COPY}")

configure_file(deploy/systemd/parley.service.in "${CMAKE_CURRENT_BINARY_DIR}/parley.service" @ONLY)

if(NOT PARLEY_INSTALLED_PAGE)
  install(CODE "message(FATAL_ERROR \"This build serves the page from the source tree; configure \"
                \"it with -DPARLEY_INSTALLED_PAGE=ON and the CMAKE_INSTALL_PREFIX to install to.\")")
endif()
install(CODE "
  if(NOT \"\${CMAKE_INSTALL_PREFIX}\" STREQUAL \"${CMAKE_INSTALL_PREFIX}\")
    message(FATAL_ERROR \"The page path was fixed for the prefix ${CMAKE_INSTALL_PREFIX} when \"
                        \"this was built: install there, or configure with the other prefix.\")
  endif()")
install(TARGETS parley RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}")
install(FILES "${PARLEY_PAGE_SOURCE}" "${PARLEY_PAGE_COPY}"
        DESTINATION "${CMAKE_INSTALL_DATADIR}/parley/router")
install(FILES "${CMAKE_CURRENT_BINARY_DIR}/parley.service" DESTINATION lib/systemd/system)

set(CPACK_PACKAGE_NAME parley)
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_VENDOR "Parley")
set(CPACK_PACKAGE_CONTACT "Parley developers <parley@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "chat back end: accounts, a chat page and one WebSocket room on port 3000")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_PACKAGING_INSTALL_PREFIX "${CMAKE_INSTALL_PREFIX}")
set(CPACK_STRIP_FILES ON)
include(CPack)

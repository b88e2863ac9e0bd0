# Install rules and the Debian package (cpack -G DEB, or scripts/build-package).
#
# The install is read-only for the user who runs the program: the program then keeps its settings,
# logs, profiles, presets and the user's plug-ins in the user's XDG data folder, and its self-update
# only says that updates come with the package.
include(GNUInstallDirs)

set(ZAV_PACKAGE_NAME zav-ui)
set(ZAV_PACKAGE_MAINTAINER "ZAV UI developers <maintainers@zav-ui.example>")
set(ZAV_PACKAGE_VERSION ${PROJECT_VERSION})
set(ZAV_DOC_DIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/${ZAV_PACKAGE_NAME})
set(ZAV_PACKAGING_DIR ${CMAKE_SOURCE_DIR}/packaging)

# The program and its updater side by side: the self-update of a writable install (a prefix of the
# user's own) looks for the updater beside the program.
install(TARGETS ZAVConfig ZAVUpdater RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# Where udev reads the rules of installed packages (not LIBDIR: that is lib/<triplet> on Debian).
install(FILES ${ZAV_PACKAGING_DIR}/70-zav-devices.rules DESTINATION lib/udev/rules.d)

install(FILES ${ZAV_PACKAGING_DIR}/${ZAV_APP_ID}.desktop DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/applications)
install(FILES ${ZAV_PACKAGING_DIR}/${ZAV_APP_ID}.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/metainfo)
install(DIRECTORY ${ZAV_PACKAGING_DIR}/icons/hicolor DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/icons)

# The example plug-ins under the program's shared data folder (the system's counterpart of the
# user's ~/.local/share/ZAV/ZAVConfig/), and the help document beside the package's documents.
install(FILES ${ZAV_EXAMPLE_PLUGINS} DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/ZAV/ZAVConfig/plugins)
install(FILES ${CMAKE_SOURCE_DIR}/Source/Foundation/resources/help/ZAVConfig.html DESTINATION ${ZAV_DOC_DIR})

# Debian wants the copyright and a compressed changelog in the package's documents; gzip -n leaves
# no time stamp in the file, so the package is the same from one build to the next.
configure_file(${ZAV_PACKAGING_DIR}/changelog.in ${CMAKE_BINARY_DIR}/packaging/changelog @ONLY)
execute_process(COMMAND gzip -9nc ${CMAKE_BINARY_DIR}/packaging/changelog
    OUTPUT_FILE ${CMAKE_BINARY_DIR}/packaging/changelog.gz COMMAND_ERROR_IS_FATAL ANY)
install(FILES ${ZAV_PACKAGING_DIR}/copyright ${CMAKE_BINARY_DIR}/packaging/changelog.gz DESTINATION ${ZAV_DOC_DIR})
# What lintian takes for misspellings but is right as it stands (the reasons are in the file).
install(FILES ${ZAV_PACKAGING_DIR}/lintian-overrides DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides
    RENAME ${ZAV_PACKAGE_NAME})

# The manual pages, made from Markdown by go-md2man and compressed as Debian wants them. Their date is
# the last commit's, so a rebuild of the same sources gives the same pages.
find_program(ZAV_MD2MAN go-md2man REQUIRED)
execute_process(COMMAND ${CMAKE_COMMAND} -E env LC_ALL=C git log -1 --format=%cd "--date=format:%B %Y"
    WORKING_DIRECTORY "${CMAKE_SOURCE_DIR}" OUTPUT_VARIABLE ZAV_MAN_DATE
    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
if(NOT ZAV_MAN_DATE)
    string(TIMESTAMP ZAV_MAN_DATE "%B %Y" UTC)
endif()
set(ZAV_MAN_PAGES)
foreach(program ZAVConfig ZAVUpdater)
    set(source ${ZAV_PACKAGING_DIR}/man/${program}.1.md)
    set(page ${CMAKE_BINARY_DIR}/man/${program}.1)
    configure_file(${source} ${page}.md @ONLY)
    add_custom_command(OUTPUT ${page}.gz
        COMMAND ${ZAV_MD2MAN} -in ${page}.md -out ${page}
        COMMAND gzip -9nf ${page}
        DEPENDS ${page}.md
        COMMENT "Making the manual page ${program}(1)" VERBATIM)
    list(APPEND ZAV_MAN_PAGES ${page}.gz)
endforeach()
add_custom_target(man_pages ALL DEPENDS ${ZAV_MAN_PAGES})
install(FILES ${ZAV_MAN_PAGES} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${ZAV_PACKAGE_NAME})
set(CPACK_PACKAGE_VERSION ${ZAV_PACKAGE_VERSION})
set(CPACK_PACKAGE_VENDOR "ZAV UI developers")
set(CPACK_PACKAGE_CONTACT ${ZAV_PACKAGE_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "configuration program for ZAV sim-racing devices")
# Lines of at most 80 columns, as Debian wants them.
string(CONCAT CPACK_PACKAGE_DESCRIPTION
    "ZAV UI reads firmware versions, edits and stores device configuration,\n"
    "calibrates axes, shows live values, keeps profiles and presets, and drives\n"
    "the devices with game telemetry through Python plug-ins: wheel bases,\n"
    "steering wheels, pedals, handbrakes, shifters, button boxes, adapter boards\n"
    "and motion platforms. A udev rule gives the logged-in user access to the\n"
    "devices.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${ZAV_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE https://zav-ui.example/)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
# The libraries come from dpkg-shlibdeps. Only what the program loads at run time by name is listed:
# Qt's platform plug-ins (the xcb one draws the windows), which libqt6gui6 merely recommends.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "qt6-qpa-plugins")
# What features call and the program starts without (the log window names what is missing):
# the certificate authorities that the update check and the plug-in store verify servers with,
# xdg-open for Help, Home Page and the download page, and the interpreter that the embedded
# Python's sys.executable names, for plug-ins that start a Python process.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "ca-certificates, python3.11, xdg-utils")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${ZAV_PACKAGING_DIR}/postinst ${ZAV_PACKAGING_DIR}/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)

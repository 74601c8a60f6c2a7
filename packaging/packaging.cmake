# Install rules and CPack: a Debian package and a .tar.gz of the same layout on Linux, an NSIS
# installer on Windows (written, not built here). The program finds its resources in
# <prefix>/share/${DASHBOARD_SHARE_NAME}/ beside <prefix>/bin/ (src/utils/paths.cpp).
include(GNUInstallDirs)

set(DASHBOARD_PACKAGE_MAINTAINER "诺维电子有限公司 <support@nuvea.com.cn>" CACHE STRING
    "Maintainer field of the Debian package")

set(_share "${CMAKE_INSTALL_DATADIR}/${DASHBOARD_SHARE_NAME}")
set(_doc "${CMAKE_INSTALL_DATADIR}/doc/${DASHBOARD_SHARE_NAME}")
set(_dir_perms OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(_file_perms OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

install(TARGETS NuveaDashBoard RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# Whole resource folders, so files added or moved inside them need no change here. Folders that
# do not exist yet (style sheets, translations, SQL migrations) are simply skipped.
install(DIRECTORY ${CMAKE_SOURCE_DIR}/Assets DESTINATION ${_share}
    FILE_PERMISSIONS ${_file_perms} DIRECTORY_PERMISSIONS ${_dir_perms})
foreach(_optional qss translations db)
    if(EXISTS ${CMAKE_SOURCE_DIR}/${_optional})
        install(DIRECTORY ${CMAKE_SOURCE_DIR}/${_optional} DESTINATION ${_share}
            FILE_PERMISSIONS ${_file_perms} DIRECTORY_PERMISSIONS ${_dir_perms})
    endif()
endforeach()

if(UNIX AND NOT APPLE)
    install(FILES ${CMAKE_CURRENT_LIST_DIR}/com.nuvea.DashBoard.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications PERMISSIONS ${_file_perms})
    install(FILES ${CMAKE_SOURCE_DIR}/Assets/image/logo512.png
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/512x512/apps
        RENAME com.nuvea.DashBoard.png PERMISSIONS ${_file_perms})
    install(FILES ${CMAKE_CURRENT_LIST_DIR}/copyright DESTINATION ${_doc} PERMISSIONS ${_file_perms})

    # Debian wants the changelog and the manual page compressed, without a time stamp (gzip -n).
    find_program(DASHBOARD_GZIP gzip REQUIRED)
    set(_gen ${CMAKE_BINARY_DIR}/packaging)
    configure_file(${CMAKE_CURRENT_LIST_DIR}/changelog.in ${_gen}/changelog @ONLY)
    configure_file(${CMAKE_CURRENT_LIST_DIR}/NuveaDashBoard.1.in ${_gen}/NuveaDashBoard.1 @ONLY)
    foreach(_page changelog NuveaDashBoard.1)
        execute_process(COMMAND ${DASHBOARD_GZIP} -9 -n -c ${_gen}/${_page}
            OUTPUT_FILE ${_gen}/${_page}.gz COMMAND_ERROR_IS_FATAL ANY)
    endforeach()
    install(FILES ${_gen}/changelog.gz DESTINATION ${_doc} PERMISSIONS ${_file_perms})
    install(FILES ${_gen}/NuveaDashBoard.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 PERMISSIONS ${_file_perms})
endif()

if(WIN32)
    # Qt's DLLs and plugins beside the executable (windeployqt through Qt's deploy script).
    qt_generate_deploy_app_script(TARGET NuveaDashBoard OUTPUT_SCRIPT _deploy_script NO_UNSUPPORTED_PLATFORM_ERROR)
    install(SCRIPT ${_deploy_script})
endif()

set(CPACK_PACKAGE_NAME ${DASHBOARD_SHARE_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "诺维电子有限公司")
set(CPACK_PACKAGE_CONTACT ${DASHBOARD_PACKAGE_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "nursery monitoring dashboard of a post-natal care centre")
set(CPACK_PACKAGE_DESCRIPTION
    "诺维婴宁安眠台 is the desktop dashboard of the nurses' station of a
post-natal care centre. It shows one live card per baby from the babies'
sensors over MQTT, runs the alarm rules locally, sounds and blinks alarms
until a nurse handles them and keeps a local SQLite history.")
set(CPACK_PACKAGE_INSTALL_DIRECTORY "NuveaDashBoard")
set(CPACK_PACKAGE_EXECUTABLES "NuveaDashBoard;诺维婴宁安眠台")
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS ${_dir_perms})
set(CPACK_PACKAGE_CHECKSUM SHA256)

if(WIN32)
    set(CPACK_GENERATOR "NSIS")
    set(CPACK_NSIS_PACKAGE_NAME "诺维婴宁安眠台")
    set(CPACK_NSIS_DISPLAY_NAME "诺维婴宁安眠台 ${PROJECT_VERSION}")
    set(CPACK_NSIS_INSTALLED_ICON_NAME "bin\\\\NuveaDashBoard.exe")
    set(CPACK_NSIS_MUI_FINISHPAGE_RUN "NuveaDashBoard.exe")
    set(CPACK_NSIS_ENABLE_UNINSTALL_BEFORE_INSTALL ON)
    set(CPACK_NSIS_EXECUTABLES_DIRECTORY "bin")
    set(CPACK_NSIS_MODIFY_PATH OFF)
else()
    set(CPACK_GENERATOR "DEB;TGZ")
    set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
    set(CPACK_DEBIAN_PACKAGE_SECTION "misc")
    set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
    set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${DASHBOARD_PACKAGE_MAINTAINER})
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
    # Found through fontconfig at run time, so dpkg-shlibdeps cannot see them: the CJK glyphs of
    # the interface and the emoji of the cards.
    set(CPACK_DEBIAN_PACKAGE_DEPENDS "fonts-noto-cjk, fonts-noto-color-emoji")
    # The .deb is named the Debian way (DEB-DEFAULT); this names the archive.
    set(CPACK_PACKAGE_FILE_NAME "${CPACK_PACKAGE_NAME}-${PROJECT_VERSION}-${CMAKE_SYSTEM_NAME}-${CMAKE_SYSTEM_PROCESSOR}")
endif()

include(CPack)

# The rig as a Debian package: `cpack -G DEB` in the build tree makes
# liveloop-rig_<version>_amd64.deb with everything `cmake --install` installs, under
# /usr. Its library dependencies are worked out from the binaries by dpkg-shlibdeps.
# Tests, benchmarks and test helpers have no install rules, so none is packaged.

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME liveloop-rig)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "the live loop rig")
set(CPACK_PACKAGE_CONTACT "live loop rig developers <rig@localhost>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "live loop-playing rig for a DJ: looper, controller bridge, MIDI cable")
# The long description, under the summary: vantor, korvex, tandixnt and the tools.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "vantor, a two-deck looper that loops between the markers of WAV files, fires FX
samples and runs a filter and a ping-pong delay plug-in; korvex, which turns a DM2
DJ controller (or the virtual one, dm2-panel) into MIDI through an editable mapping;
tandixnt, a virtual MIDI cable between the programs; and the tools around them
(miditool, audiotool with loop markers from the beat, vsthost).")
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The MIDI services library is the package's own: dpkg-shlibdeps finds it here.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_BINARY_DIR}/platform/midi)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS OFF)

# The DM2's udev rule goes where packages keep theirs (/lib/udev/rules.d on Debian 12),
# not in /etc, which `cmake --install` uses: what a package puts in /etc is the
# administrator's configuration by Debian's rules, kept on removal until a purge.
install(FILES ${PROJECT_SOURCE_DIR}/platform/dm2/udev/70-liveloop-dm2.rules
        DESTINATION /lib/udev/rules.d COMPONENT package-udev-rule EXCLUDE_FROM_ALL)
# One package of every component but the administrator's copy of the rule.
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
set(CPACK_COMPONENTS_ALL Unspecified package-udev-rule)
# No maintainer scripts: udev finds a rule added or removed in its folders by itself,
# and a package with a postrm stays listed by dpkg ("rc") after `apt-get remove`.
# CPack would add scripts that run ldconfig, taking lib/liveloop-rig for a folder of
# the system's libraries (its libraries are private, found through the run path).
# Naming a postinst and a postrm among the extra control files stops that; CPack adds
# only the extra files that exist, and these do not (it warns "Adding file to tar"
# for each). The package test checks that the package has no maintainer scripts.
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_BINARY_DIR}/no-maintainer-scripts/postinst
                                       ${CMAKE_BINARY_DIR}/no-maintainer-scripts/postrm)

include(CPack)

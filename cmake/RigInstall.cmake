# What `cmake --install` puts under the prefix: the programs, the plug-ins, the cable
# driver, the preset and the background, the demo rig maker, desktop entries and icons.
# (The DM2's udev rule and dm2-record are installed by platform/dm2, the preset and the
# background by their own folders.)
#
#   bin/                      vantor, korvex, dm2-panel, miditool, tandixnt-jack, ...
#   lib/liveloop-rig/         libtandixnt.so and its dialog (install it with
#                             `miditool install <prefix>/lib/liveloop-rig/libtandixnt.so`)
#   lib/liveloop-rig/VST/     1_filter.so, 2_zellotap.so
#   share/liveloop-rig/       vantor.gif, vantor.dm2
#   share/applications/, share/icons/hicolor/scalable/apps/
include(GNUInstallDirs)

set(RIG_LIB_DIR ${CMAKE_INSTALL_LIBDIR}/liveloop-rig)
set(RIG_PLUGIN_DIR ${RIG_LIB_DIR}/VST)
set(RIG_DATA_DIR ${CMAKE_INSTALL_DATADIR}/liveloop-rig)

# The MIDI services are a shared library every MIDI program loads (one driver host a
# process); installed programs find it beside the driver through their run path.
file(RELATIVE_PATH rig_bin_to_lib /prefix/${CMAKE_INSTALL_BINDIR} /prefix/${RIG_LIB_DIR})
if(TARGET platform_midi)
  install(TARGETS platform_midi LIBRARY DESTINATION ${RIG_LIB_DIR})
endif()

foreach(program vantor vantor_rigdemo korvex dm2-panel dm2-replay miditool audiotool vsthost tandixnt-jack
                performance-picture)
  if(TARGET ${program})
    set_target_properties(${program} PROPERTIES INSTALL_RPATH "$ORIGIN/${rig_bin_to_lib}")
    install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
endforeach()
foreach(driver tandixnt tandixnt_dialog)
  if(TARGET ${driver})
    set_target_properties(${driver} PROPERTIES INSTALL_RPATH "$ORIGIN")
    install(TARGETS ${driver} LIBRARY DESTINATION ${RIG_LIB_DIR})
  endif()
endforeach()
foreach(plugin zellotap sweepfilter)
  if(TARGET ${plugin})
    install(TARGETS ${plugin} LIBRARY DESTINATION ${RIG_PLUGIN_DIR})
  endif()
endforeach()

# The demo rig maker finds the prefix from where it is installed, so the installed tree
# can move as a whole.
file(RELATIVE_PATH RIG_BIN_TO_PREFIX /prefix/${CMAKE_INSTALL_BINDIR} /prefix)
configure_file(${PROJECT_SOURCE_DIR}/setup/desktop/liveloop-demo-rig.in
               ${PROJECT_BINARY_DIR}/liveloop-demo-rig @ONLY)
install(PROGRAMS ${PROJECT_BINARY_DIR}/liveloop-demo-rig DESTINATION ${CMAKE_INSTALL_BINDIR})

foreach(app vantor korvex dm2-panel)
  install(FILES ${PROJECT_SOURCE_DIR}/setup/desktop/${app}.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
  install(FILES ${PROJECT_SOURCE_DIR}/setup/desktop/${app}.svg
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
endforeach()

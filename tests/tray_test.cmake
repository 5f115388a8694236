# The tray's tests use GTK and the tray target, which only the executable links otherwise.
target_link_libraries(${test_name} PRIVATE tarvion_tray)

# Copies the example plug-ins into a program's plugins folder; run at build time with
#   cmake -DSRC=<plugins in the source tree> -DDEST=<plugins beside the program> -P PlacePlugins.cmake
# The program runs only plug-ins that no one but their owner may write, so the copies and their
# folder get fixed modes whatever the checkout's umask gave the sources.
file(MAKE_DIRECTORY "${DEST}")
file(CHMOD "${DEST}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
    WORLD_READ WORLD_EXECUTE)
file(GLOB sources "${SRC}/*.zap" "${SRC}/*.zae")
foreach(source IN LISTS sources)
    get_filename_component(name "${source}" NAME)
    file(COPY_FILE "${source}" "${DEST}/${name}")
    file(CHMOD "${DEST}/${name}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
    file(TOUCH "${DEST}/${name}")
endforeach()

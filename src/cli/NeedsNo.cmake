# cmake -DPROGRAM=… -DFORBIDDEN=libname -P NeedsNo.cmake: fails when the program's dynamic section
# names the library, so a program that is meant to start without it cannot quietly gain it again.
file(GET_RUNTIME_DEPENDENCIES EXECUTABLES ${PROGRAM} RESOLVED_DEPENDENCIES_VAR found UNRESOLVED_DEPENDENCIES_VAR missing)
foreach(library IN LISTS found missing)
  get_filename_component(name ${library} NAME)
  if(name MATCHES "^${FORBIDDEN}\\.")
    file(REMOVE ${PROGRAM})
    message(FATAL_ERROR "${PROGRAM} loads ${name}: something it links now uses it")
  endif()
endforeach()

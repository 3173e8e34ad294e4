include("${CMAKE_CURRENT_LIST_DIR}/taglexTargets.cmake")
# Plain `taglex` works as well as `taglex::taglex`.
if(NOT TARGET taglex)
  add_library(taglex INTERFACE IMPORTED)
  set_target_properties(taglex PROPERTIES INTERFACE_LINK_LIBRARIES taglex::taglex)
endif()

# The layers, kept by the build: engine libraries never link Qt Widgets, engine sources never
# include a Qt Widgets header, and the network library stays below the store. Window code (views, dialogs, toolbars, prompts) lives in views/
# folders and in the libraries named *_ui, *_views and folivo_shell; everything else is engine.
# Included at the end of the top-level CMakeLists.txt, once every library is defined.

# Libraries defined in `dir` and below (tests, benchmarks and tools are programs, not layers).
function(folivo_collect_libraries dir out)
  set(found)
  get_property(targets DIRECTORY "${dir}" PROPERTY BUILDSYSTEM_TARGETS)
  foreach(t IN LISTS targets)
    get_target_property(type ${t} TYPE)
    if(type MATCHES "^(STATIC|SHARED|MODULE|OBJECT|INTERFACE)_LIBRARY$")
      list(APPEND found ${t})
    endif()
  endforeach()
  get_property(subdirs DIRECTORY "${dir}" PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    file(RELATIVE_PATH rel "${CMAKE_SOURCE_DIR}" "${sub}")
    if(NOT rel MATCHES "^(tests|bench|tools)(/|$)")
      folivo_collect_libraries("${sub}" more)
      list(APPEND found ${more})
    endif()
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

# True for a library of window code: by its name, or because its sources sit in a views/ folder.
function(folivo_is_window_library target out)
  set(window FALSE)
  if(target MATCHES "^(.+)_resources_[0-9]+$")
    # The resource library qt_add_resources makes for a target belongs to that target's layer.
    folivo_is_window_library(${CMAKE_MATCH_1} window)
  elseif(target MATCHES "(_ui|_views)$|shell")
    set(window TRUE)
  else()
    get_target_property(sources ${target} SOURCES)
    foreach(s IN LISTS sources)
      if(s MATCHES "(^|/)views/")
        set(window TRUE)
      endif()
    endforeach()
  endif()
  set(${out} ${window} PARENT_SCOPE)
endfunction()

# The chain of links from `start` to the target `goal` ("a -> b -> goal"), or empty. Follows
# LINK_LIBRARIES and INTERFACE_LINK_LIBRARIES of every target on the way, imported ones included,
# so a library that reaches Widgets through another Qt module (WebEngineWidgets, PrintSupport)
# is found too. A static library passes its private links on as $<LINK_ONLY:...>: followed as well.
function(folivo_link_path start goal out)
  set(queue ${start})
  set(seen ${start})
  string(MAKE_C_IDENTIFIER "${start}" id)
  set(path_${id} "${start}")
  while(queue)
    list(POP_FRONT queue t)
    string(MAKE_C_IDENTIFIER "${t}" tid)
    set(links)
    foreach(property LINK_LIBRARIES INTERFACE_LINK_LIBRARIES)
      get_target_property(value ${t} ${property})
      if(value)
        list(APPEND links ${value})
      endif()
    endforeach()
    foreach(link IN LISTS links)
      string(REGEX REPLACE "^\\$<LINK_ONLY:(.+)>$" "\\1" link "${link}")
      # Imported targets belong to the folder that found them: a Qt module found only in a
      # subsystem's folder is found again here, so its own links can be followed.
      if(link MATCHES "^Qt6::(.+)$" AND NOT TARGET "${link}")
        find_package(Qt6 QUIET COMPONENTS ${CMAKE_MATCH_1})
      endif()
      if(link MATCHES "^\\$<" OR NOT TARGET "${link}")
        continue()
      endif()
      get_target_property(aliased ${link} ALIASED_TARGET)
      if(aliased)
        set(link ${aliased})
      endif()
      if(link IN_LIST seen)
        continue()
      endif()
      list(APPEND seen ${link})
      string(MAKE_C_IDENTIFIER "${link}" lid)
      set(path_${lid} "${path_${tid}} -> ${link}")
      if(link STREQUAL goal)
        set(${out} "${path_${lid}}" PARENT_SCOPE)
        return()
      endif()
      list(APPEND queue ${link})
    endforeach()
  endwhile()
  set(${out} "" PARENT_SCOPE)
endfunction()

folivo_collect_libraries("${CMAKE_SOURCE_DIR}" folivo_libraries)
set(folivo_engine_libraries)
set(folivo_layer_faults)
foreach(lib IN LISTS folivo_libraries)
  folivo_is_window_library(${lib} window)
  if(window)
    continue()
  endif()
  list(APPEND folivo_engine_libraries ${lib})
  folivo_link_path(${lib} Qt6::Widgets path)
  if(path)
    string(APPEND folivo_layer_faults "\n  ${lib} reaches Qt Widgets: ${path}")
  endif()
endforeach()
if(folivo_layer_faults)
  message(FATAL_ERROR "Engine libraries must not link Qt Widgets; move the window code into a "
                      "views/ folder and its *_ui or *_views library:${folivo_layer_faults}")
endif()
message(STATUS "Engine libraries (no Qt Widgets): ${folivo_engine_libraries}")

# The client fetches into whatever byte sink its caller gives it; the store's side adapts a book
# stream. A link from the network library back to the store would tie the two together again.
if(TARGET folivo_net AND TARGET folivo_store)
  folivo_link_path(folivo_net folivo_store path)
  if(path)
    message(FATAL_ERROR "The network library must stay below the store: ${path}")
  endif()
endif()

# The same rule for the sources: no engine file includes a Qt Widgets header (a header can pull
# widgets into an engine without any link showing it).
get_target_property(folivo_qt_includes Qt6::Widgets INTERFACE_INCLUDE_DIRECTORIES)
list(FILTER folivo_qt_includes INCLUDE REGEX "/QtWidgets$")
list(GET folivo_qt_includes 0 folivo_qt_widgets_dir)
add_test(NAME Layers.EngineSourcesIncludeNoWidgets
  COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${CMAKE_SOURCE_DIR} -DWIDGETS_DIR=${folivo_qt_widgets_dir}
          "-DENGINE_DIRS=app/core;app/records;store;net;reader;pdfplugin;ocr"
          -P ${CMAKE_SOURCE_DIR}/cmake/check_engine_includes.cmake)

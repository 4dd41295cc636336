# The sample library: two small books packed with folivo-book from the sources beside this file.
# Page images are drawn by folivo-samplegen and turned into DjVu with c44 and cjb2; text pages
# are converted to GBK, as books carry them. Result: ${CMAKE_BINARY_DIR}/samples/library with
# LOCAL/样书/*.QVB, the library that ./run opens.
set(FOLIVO_SAMPLES_SRC ${CMAKE_CURRENT_LIST_DIR} CACHE INTERNAL "sources of the sample library")

add_executable(folivo-samplegen ${FOLIVO_SAMPLES_SRC}/samplegen.cpp)
target_link_libraries(folivo-samplegen PRIVATE Qt6::Gui)

function(folivo_sample_library)
  if(NOT TARGET folivo-book)
    message(STATUS "Sample library left out: folivo-book is not built")
    return()
  endif()
  find_program(C44 c44)
  find_program(CJB2 cjb2)
  find_program(ICONV iconv)
  if(NOT C44 OR NOT CJB2 OR NOT ICONV)
    message(STATUS "Sample library left out: c44, cjb2 (djvulibre-bin) or iconv missing")
    return()
  endif()
  set(out ${CMAKE_BINARY_DIR}/samples)
  set(pages ${out}/pages)
  set(drawn ${pages}/cover.jpg ${pages}/plate.png ${pages}/map.tif ${pages}/chapter1.ppm
            ${pages}/chapter2.pbm ${pages}/appendix.pdf)
  add_custom_command(OUTPUT ${drawn}
    COMMAND folivo-samplegen ${pages}
    DEPENDS folivo-samplegen ${FOLIVO_SAMPLES_SRC}/samplegen.cpp
    COMMENT "Drawing the sample pages")
  add_custom_command(OUTPUT ${pages}/chapter1.djvu ${pages}/chapter2.djvu
    COMMAND ${C44} -dpi 150 ${pages}/chapter1.ppm ${pages}/chapter1.djvu
    COMMAND ${CJB2} -dpi 150 ${pages}/chapter2.pbm ${pages}/chapter2.djvu
    DEPENDS ${pages}/chapter1.ppm ${pages}/chapter2.pbm
    COMMENT "Encoding the sample DjVu pages")
  file(GLOB texts RELATIVE ${FOLIVO_SAMPLES_SRC}/text ${FOLIVO_SAMPLES_SRC}/text/*.htm)
  set(gbkTexts)
  foreach(t ${texts})
    add_custom_command(OUTPUT ${out}/text/${t}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${out}/text
      COMMAND ${ICONV} -f UTF-8 -t GBK ${FOLIVO_SAMPLES_SRC}/text/${t} -o ${out}/text/${t}
      DEPENDS ${FOLIVO_SAMPLES_SRC}/text/${t})
    list(APPEND gbkTexts ${out}/text/${t})
  endforeach()
  set(library ${out}/library/LOCAL/样书)
  set(books)
  foreach(book caomu:江南草木志 shiwen:诗文选读)
    string(REPLACE ":" ";" parts ${book})
    list(GET parts 0 manifest)
    list(GET parts 1 title)
    add_custom_command(OUTPUT ${library}/${title}.QVB
      COMMAND ${CMAKE_COMMAND} -E make_directory ${library} ${out}/library/DELETE
      COMMAND ${CMAKE_COMMAND} -E copy ${FOLIVO_SAMPLES_SRC}/${manifest}.json ${out}/${manifest}.json
      COMMAND ${CMAKE_COMMAND} -E rm -f ${library}/${title}.QVB
      COMMAND folivo-book pack ${out}/${manifest}.json -o ${library}/${title}.QVB
      DEPENDS folivo-book ${FOLIVO_SAMPLES_SRC}/${manifest}.json ${drawn} ${pages}/chapter1.djvu
              ${pages}/chapter2.djvu ${gbkTexts}
      COMMENT "Packing the sample book ${title}")
    list(APPEND books ${library}/${title}.QVB)
  endforeach()
  add_custom_target(folivo_samples ALL DEPENDS ${books})
endfunction()

# folivo-book is a tool, added after this folder; decide once every folder has been read.
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL folivo_sample_library)

# One static library per folder of the ladder.

# Makes quillet_<folder> of `SOURCES`, linking the folder libraries (and outside libraries) of
# `BELOW` publicly. The include root is the top of the tree, so files include "folder/File.h".
function(quillet_folder_library folder)
    cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "SOURCES;BELOW")
    add_library(quillet_${folder} STATIC ${arg_SOURCES})
    target_include_directories(quillet_${folder} PUBLIC ${PROJECT_SOURCE_DIR})
    # The data sources and the maker libraries are shared objects that link core folders too.
    set_target_properties(quillet_${folder} PROPERTIES POSITION_INDEPENDENT_CODE ON)
    target_link_libraries(quillet_${folder} PUBLIC ${arg_BELOW})
    quillet_set_warnings(quillet_${folder})
endfunction()

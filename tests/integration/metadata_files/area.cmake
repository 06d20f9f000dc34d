# The write's own pieces (replacing a file) are tested from here directly.
target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR}/velunari/src)

# The page bridge's message reading has no GTK in it; it is built in here so
# that the suite also runs in builds without the platform layer.
target_sources(${target} PRIVATE ${CMAKE_SOURCE_DIR}/src/shell/bridge_protocol.cpp)

# The media server's sources but its main(): built into velmor-media-server,
# and into the fuzz target that runs a server on a thread of its own.
set(VELMOR_SERVER_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/MediaServer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ServerOperations.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ServerRegistry.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ServerLimits.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ServerPortWrites.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ServerCleanup.cpp)

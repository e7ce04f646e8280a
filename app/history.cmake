# The history window's commands and the history's account workers (app/history/).
include(${CMAKE_CURRENT_LIST_DIR}/history/history.cmake)

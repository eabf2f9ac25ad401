# A cross-build has no packaged googletest for its target: build Debian's sources
# (/usr/src/googletest) with the cross compiler, under the names find_package gives.
set(QP_GTEST_SOURCE /usr/src/googletest CACHE PATH "googletest sources for cross-builds")
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
set(gtest_disable_pthreads OFF CACHE BOOL "" FORCE)
add_subdirectory(${QP_GTEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
if(NOT TARGET GTest::gtest)  # newer googletest sources define the names themselves
  add_library(GTest::gtest ALIAS gtest)
  add_library(GTest::gtest_main ALIAS gtest_main)
endif()

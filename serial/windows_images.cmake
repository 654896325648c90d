# The serial drivers' Windows images, included by windows/CMakeLists.txt:
# each is the shared serial sources with its build's constant data.
file(GLOB TQ58_SERIAL_SOURCES CONFIGURE_DEPENDS ${TQ58_SOURCE_ROOT}/serial/*.cpp)
foreach(build tq58mdm tq58hsp tq58diag)
  tq58_windows_driver(${build} tq58cm ${TQ58_SERIAL_SOURCES} ${TQ58_SOURCE_ROOT}/serial/builds/${build}.cpp)
  target_include_directories(${build} PRIVATE ${TQ58_SOURCE_ROOT}/serial)
  set_property(GLOBAL APPEND PROPERTY TQ58_DRIVER_IMAGES ${build})
endforeach()

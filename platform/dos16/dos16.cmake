# SPDX-License-Identifier: MIT
# The DOS programs, ZORPF.COM and MUNDAVEL.COM: the tool's own sources with the DOS host of
# platform/dos16 in place of the other hosts' platform layer.
enable_language(ASM)
set(dos16_script ${CMAKE_CURRENT_SOURCE_DIR}/platform/dos16/com.ld)
# GNU ld: it writes a flat binary, which lld does not.
find_program(DOS16_LD NAMES ld.bfd REQUIRED)
set(CMAKE_CXX_LINK_EXECUTABLE
    "${DOS16_LD} -m elf_i386 --gc-sections --no-undefined -T ${dos16_script} -Map=<TARGET>.map <LINK_FLAGS> <OBJECTS> -o <TARGET>")

add_library(dos16 OBJECT
  platform/dos16/start.S
  platform/dos16/entry.cpp
  platform/dos16/dos.cpp
  platform/dos16/int21.cpp
  platform/dos16/c_library.cpp
  platform/dos16/c_string.cpp
  platform/dos16/command_line.cpp
  platform/dos16/device_name.cpp
  platform/dos16/format.cpp
  platform/dos16/text_stream.cpp)
# The DOS host's own headers come first: its keyword_filter.h is the plain search's.
target_include_directories(dos16 PUBLIC platform/dos16 platform)
target_link_libraries(dos16 PRIVATE zorpf_warnings)

foreach(program zorpf mundavel)
  string(TOUPPER ${program} name)
  add_executable(${program}_com src/suche.cpp $<TARGET_OBJECTS:dos16>)
  set_target_properties(${program}_com PROPERTIES OUTPUT_NAME ${name}.COM SUFFIX ""
                        LINK_DEPENDS ${dos16_script})
  target_include_directories(${program}_com PRIVATE platform/dos16 platform profiles/${program})
  target_compile_definitions(${program}_com PRIVATE main=dos_main)
  target_link_libraries(${program}_com PRIVATE zorpf_warnings)
endforeach()

if(ZORPF_TESTS)
  enable_testing()
  add_subdirectory(tests)
endif()

# quarrow_agent_dll(NAME name DEF file RC file OUTPUT_DIR dir [TEST_OUTPUT_DIR dir]):
# the agent DLL from the sources of this folder, for the instruction set of
# the tool chain that builds it: libquarrow in the main (x86_64) build,
# libquarrow32 in the i686 project of agent/i686. It links no C or C++
# runtime and imports kernel32 alone; its own entry point and TLS directory
# are in AgentMain.cpp, and the instruction set comes from the execution
# traits' host.
#   NAME       the shipped DLL, in OUTPUT_DIR;
#   NAME_test  with TEST_OUTPUT_DIR: its test variant, the same file name
#              there, built with QUARROW_AGENT_TEST_HOOKS: the failure hooks
#              of AgentTestHooks.cpp, which read the measured process's
#              environment. Only tests load it; it is never installed.
set(QUARROW_AGENT_DIR "${CMAKE_CURRENT_LIST_DIR}")

function(quarrow_agent_dll)
  cmake_parse_arguments(A "" "NAME;DEF;RC;OUTPUT_DIR;TEST_OUTPUT_DIR" "" ${ARGN})
  get_filename_component(source_root "${QUARROW_AGENT_DIR}/.." ABSOLUTE)
  set(targets ${A_NAME})
  if(A_TEST_OUTPUT_DIR)
    list(APPEND targets ${A_NAME}_test)
  endif()
  foreach(target ${targets})
    add_library(${target} SHARED
      "${QUARROW_AGENT_DIR}/AgentMain.cpp"
      "${QUARROW_AGENT_DIR}/AgentConnect.cpp"
      "${QUARROW_AGENT_DIR}/AgentPlant.cpp"
      "${QUARROW_AGENT_DIR}/AgentHandlers.cpp"
      "${QUARROW_AGENT_DIR}/AgentTestHooks.cpp"
      "${A_DEF}"
      "${A_RC}")
    target_include_directories(${target} PRIVATE "${source_root}" "${QUARROW_AGENT_DIR}")
    target_compile_definitions(${target} PRIVATE UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX _WIN32_WINNT=0x0A00)
    set_target_properties(${target} PROPERTIES
      PREFIX ""
      OUTPUT_NAME ${A_NAME}
      ARCHIVE_OUTPUT_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}/${target}"
      LINKER_LANGUAGE CXX)
    target_compile_options(${target} PRIVATE
      $<$<COMPILE_LANGUAGE:CXX>:-gcodeview -g -fms-extensions -ffreestanding -fno-exceptions -fno-rtti
       -fno-stack-protector -mno-stack-arg-probe -fno-threadsafe-statics>)
    # The agent runs on the program's threads, inside its exception
    # dispatch, on the program's own floating-point state: neither build may
    # touch the x87 or MMX registers (with eight values on the x87 stack, or
    # in MMX state, any x87 load reads the indefinite value). The 32-bit
    # build touches no SSE register either, and turns any floating-point
    # operation into a library call (-msoft-float), which cannot link
    # without a runtime. The x64 build keeps SSE: its exception context
    # carries the SSE registers back to the program. tests/agent/agent_fpu.sh
    # reads both DLLs for such instructions.
    target_compile_options(${target} PRIVATE -mno-80387 -mno-mmx -mno-3dnow)
    if(CMAKE_SIZEOF_VOID_P EQUAL 4)
      target_compile_options(${target} PRIVATE -mno-sse -msoft-float)
    endif()
    # A PDB beside the DLL.
    target_link_options(${target} PRIVATE -nostdlib -Wl,--entry=DllMainCRTStartup -g -Wl,--pdb=)
    target_link_libraries(${target} PRIVATE kernel32)
  endforeach()
  set_target_properties(${A_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${A_OUTPUT_DIR}")
  if(A_TEST_OUTPUT_DIR)
    set_target_properties(${A_NAME}_test PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${A_TEST_OUTPUT_DIR}")
    target_compile_definitions(${A_NAME}_test PRIVATE QUARROW_AGENT_TEST_HOOKS=1)
  endif()
endfunction()

# quarrow_agent_dll(NAME target DEF file RC file OUTPUT_DIR dir): the agent
# DLL from the sources of this folder, for the instruction set of the tool
# chain that builds it: libquarrow in the main (x86_64) build, libquarrow32
# in the i686 project of agent/i686. It links no C or C++ runtime and imports
# kernel32 alone; its own entry point and TLS directory are in AgentMain.cpp,
# and the instruction set comes from the execution traits' host.
set(QUARROW_AGENT_DIR "${CMAKE_CURRENT_LIST_DIR}")

function(quarrow_agent_dll)
  cmake_parse_arguments(A "" "NAME;DEF;RC;OUTPUT_DIR" "" ${ARGN})
  add_library(${A_NAME} SHARED
    "${QUARROW_AGENT_DIR}/AgentMain.cpp"
    "${QUARROW_AGENT_DIR}/AgentConnect.cpp"
    "${QUARROW_AGENT_DIR}/AgentPlant.cpp"
    "${QUARROW_AGENT_DIR}/AgentHandlers.cpp"
    "${A_DEF}"
    "${A_RC}")
  get_filename_component(source_root "${QUARROW_AGENT_DIR}/.." ABSOLUTE)
  target_include_directories(${A_NAME} PRIVATE "${source_root}" "${QUARROW_AGENT_DIR}")
  target_compile_definitions(${A_NAME} PRIVATE UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX _WIN32_WINNT=0x0A00)
  set_target_properties(${A_NAME} PROPERTIES
    PREFIX ""
    OUTPUT_NAME ${A_NAME}
    RUNTIME_OUTPUT_DIRECTORY "${A_OUTPUT_DIR}"
    LINKER_LANGUAGE CXX)
  target_compile_options(${A_NAME} PRIVATE
    $<$<COMPILE_LANGUAGE:CXX>:-gcodeview -g -fms-extensions -ffreestanding -fno-exceptions -fno-rtti
     -fno-stack-protector -mno-stack-arg-probe -fno-threadsafe-statics>)
  # A PDB beside the DLL.
  target_link_options(${A_NAME} PRIVATE -nostdlib -Wl,--entry=DllMainCRTStartup -g -Wl,--pdb=)
  target_link_libraries(${A_NAME} PRIVATE kernel32)
endfunction()

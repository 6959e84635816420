# What a Windows program of ours loads beside it, and how an installed folder is finished; for the
# deploy folder (packaging/windows) and the PC check's folder (tools/pc-check).

# With COMPONENT C, a rule belongs to that component alone and is left out of the default install.
macro(kalvora_windows_component_only)
    cmake_parse_arguments(PARSE_ARGV 0 arg "" "COMPONENT" "")
    set(only)
    if(arg_COMPONENT)
        set(only COMPONENT ${arg_COMPONENT} EXCLUDE_FROM_ALL)
    endif()
endmacro()

# kalvora_install_windows_runtime([COMPONENT C]) installs the Qt DLLs and plug-ins and the
# compiler's runtime DLLs.
function(kalvora_install_windows_runtime)
    kalvora_windows_component_only()
    foreach(module Core Gui Widgets Network)
        install(FILES $<TARGET_FILE:Qt6::${module}> DESTINATION . ${only})
    endforeach()
    install(FILES $<TARGET_FILE:Qt6::QWindowsIntegrationPlugin> DESTINATION platforms ${only})
    install(FILES $<TARGET_FILE:Qt6::QWindowsVistaStylePlugin> DESTINATION styles ${only})
    install(FILES $<TARGET_FILE:Qt6::QJpegPlugin> $<TARGET_FILE:Qt6::QICOPlugin>
        DESTINATION imageformats ${only})

    # The compiler's runtime DLLs, wherever this MinGW keeps them.
    foreach(dll libstdc++-6.dll libgcc_s_seh-1.dll libwinpthread-1.dll)
        execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${dll}
            OUTPUT_VARIABLE path OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
        if(NOT IS_ABSOLUTE "${path}" OR NOT EXISTS "${path}")
            message(FATAL_ERROR "${CMAKE_CXX_COMPILER} does not know where ${dll} is")
        endif()
        file(REAL_PATH "${path}" path)
        install(FILES ${path} DESTINATION . ${only})
    endforeach()
endfunction()

# kalvora_install_windows_finish([COMPONENT C]), after every other install rule of the folder: the
# DLLs lose their debugging sections with --strip (Debian's MinGW runtime and our Qt keep them), and
# with KALVORA_SIGN_CERT set (tools/windows/sign) every exe and DLL is signed.
function(kalvora_install_windows_finish)
    kalvora_windows_component_only()
    install(CODE "
        set(dir \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}\")
        file(GLOB_RECURSE pe \"\${dir}/*.exe\" \"\${dir}/*.dll\")
        if(CMAKE_INSTALL_DO_STRIP)
            foreach(f \${pe})
                if(f MATCHES \"[.]dll$\")
                    execute_process(COMMAND \"${CMAKE_STRIP}\" --strip-debug \"\${f}\" COMMAND_ERROR_IS_FATAL ANY)
                endif()
            endforeach()
        endif()
        if(DEFINED ENV{KALVORA_SIGN_CERT})
            message(STATUS \"Signing \${dir}\")
            execute_process(COMMAND \"${PROJECT_SOURCE_DIR}/tools/windows/sign\" \${pe} COMMAND_ERROR_IS_FATAL ANY)
        endif()
    " ${only})
endfunction()

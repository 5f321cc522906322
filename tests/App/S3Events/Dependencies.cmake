#Included by tests / CMakeLists.txt with _exe naming this folder's test program: the fake AWS
#server speaks TLS through OpenSSL's libssl.
target_link_libraries(${_exe} PRIVATE OpenSSL::SSL)

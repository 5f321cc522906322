# Included by the build with _target naming this folder's library.
# The model reads the provider catalogue and presets of the setup library, whose controller
# in turn calls the model: the two static libraries link each other.
target_link_libraries(${_target} PUBLIC tarnwick_Setup)

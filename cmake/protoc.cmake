# cmake -P protoc.cmake: generates the Python modules of one .proto file with grpc_tools
# and points the gRPC module's import at the package path the wheel installs it under.
# Inputs: PYTHON, PROTO_ROOT, PROTO (relative to PROTO_ROOT), OUT_DIR, PACKAGE_PREFIX and
# GRPC_TOOLS_VERSION, the pinned grpcio-tools: the generated code needs the protobuf and grpcio of
# its generator, so another one would make a wheel whose declared floors are false.
execute_process(
  COMMAND "${PYTHON}" -c "import importlib.metadata as m; print(m.version('grpcio-tools'))"
  OUTPUT_VARIABLE found OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  set(found "none")
endif()
if(NOT found STREQUAL GRPC_TOOLS_VERSION)
  message(FATAL_ERROR "${PYTHON} has grpcio-tools ${found}; pyproject.toml pins ${GRPC_TOOLS_VERSION}")
endif()
execute_process(
  COMMAND "${PYTHON}" -m grpc_tools.protoc "-I${PROTO_ROOT}" "--python_out=${OUT_DIR}"
          "--grpc_python_out=${OUT_DIR}" "${PROTO}"
  RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "grpc_tools.protoc failed on ${PROTO} (status ${status})")
endif()

get_filename_component(proto_dir "${PROTO}" DIRECTORY)
get_filename_component(proto_name "${PROTO}" NAME_WE)
string(REPLACE "/" "." proto_package "${proto_dir}")
set(grpc_module "${OUT_DIR}/${proto_dir}/${proto_name}_pb2_grpc.py")
file(READ "${grpc_module}" text)
string(REPLACE "from ${proto_package} import" "from ${PACKAGE_PREFIX}.${proto_package} import" text "${text}")
file(WRITE "${grpc_module}" "${text}")

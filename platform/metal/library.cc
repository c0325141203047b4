/*
 * Holds the argument table that shader implementations read their bindings from, the factories
 * that wrap C++ callables as vertex, fragment or kernel ShaderFunctions, and a process-wide
 * registry from exact source text to named functions. RegisterShaderLibrary fills the registry
 * under its mutex, and internal::LibraryForSource copies one source's name-to-function map into a
 * new MTLLibrary under the same mutex. Registrations made later therefore do not change a library
 * that already exists. MTLLibrary answers each lookup from its own copy, wrapping a fresh copy of
 * the ShaderFunction in a new MTLFunction.
 */
#include "platform/metal/library.h"

#include <cstring>
#include <mutex>

#include "base/logging.h"
#include "platform/metal/buffer.h"
#include "platform/objc/null_argument.h"

const char* const MTLLibraryErrorDomain = "MTLLibraryErrorDomain";

namespace platform::metal {

// setBuffer and setBytes each replace the whole binding, so at most one of bytes and buffer is
// set. A buffer whose contents start at p, bound at offset 16, yields p + 16.
void* ArgumentTable::buffer(size_t index) const {
  CHECK(index < kMaxBuffers) << "buffer index " << index << " beyond " << kMaxBuffers - 1;
  const BufferBinding& binding = buffers_[index];
  if (binding.bytes != nullptr) return binding.bytes->data();
  if (binding.buffer != nullptr) return static_cast<uint8_t*>(binding.buffer->contents()) + binding.offset;
  return nullptr;
}

size_t ArgumentTable::bufferLength(size_t index) const {
  CHECK(index < kMaxBuffers) << "buffer index " << index << " beyond " << kMaxBuffers - 1;
  const BufferBinding& binding = buffers_[index];
  if (binding.bytes != nullptr) return binding.bytes->size();
  // setBuffer checked offset <= length, so a 64-byte buffer bound at offset 16 reports 48 bytes,
  // and an offset equal to the length reports 0.
  if (binding.buffer != nullptr) return binding.buffer->length() - binding.offset;
  return 0;
}

MTLTexture* ArgumentTable::texture(size_t index) const {
  CHECK(index < kMaxTextures) << "texture index " << index << " beyond " << kMaxTextures - 1;
  return textures_[index].get();
}

const MTLSamplerState* ArgumentTable::samplerState(size_t index) const {
  CHECK(index < kMaxSamplers) << "sampler index " << index << " beyond " << kMaxSamplers - 1;
  return samplers_[index].get();
}

void ArgumentTable::setBuffer(std::shared_ptr<MTLBuffer> buffer, size_t offset, size_t index) {
  CHECK(index < kMaxBuffers) << "buffer index " << index << " beyond " << kMaxBuffers - 1;
  CHECK(buffer == nullptr || offset <= buffer->length())
      << "buffer offset " << offset << " beyond its length " << buffer->length();
  // Clearing `bytes` here means buffer() reads the new buffer and not inline bytes left from an
  // earlier setBytes at this index.
  buffers_[index] = BufferBinding{std::move(buffer), offset, nullptr};
}

void ArgumentTable::setBytes(const void* bytes, size_t length, size_t index) {
  // Null is accepted only with length 0, and that binds an empty vector: bufferLength then answers
  // 0.
  if (length != 0) objc::RequireArgument(bytes, "ArgumentTable::setBytes", "bytes");
  CHECK(index < kMaxBuffers) << "buffer index " << index << " beyond " << kMaxBuffers - 1;
  // The copy is made now, so the caller's memory may change or be freed after encoding without
  // changing what the shader reads when the work runs.
  auto copy = std::make_shared<std::vector<uint8_t>>(length);
  if (length > 0) std::memcpy(copy->data(), bytes, length);
  buffers_[index] = BufferBinding{nullptr, 0, std::move(copy)};
}

void ArgumentTable::setTexture(std::shared_ptr<MTLTexture> texture, size_t index) {
  CHECK(index < kMaxTextures) << "texture index " << index << " beyond " << kMaxTextures - 1;
  textures_[index] = std::move(texture);
}

void ArgumentTable::setSamplerState(std::shared_ptr<MTLSamplerState> sampler, size_t index) {
  CHECK(index < kMaxSamplers) << "sampler index " << index << " beyond " << kMaxSamplers - 1;
  samplers_[index] = std::move(sampler);
}

// Each factory fills only the slot of its type and leaves the other implementations empty, which
// pipeline creation uses to check the kind.
ShaderFunction VertexShader(std::string name, VertexFunctionImpl impl) {
  objc::RequireArgument(impl, "VertexShader", "impl");
  return ShaderFunction{std::move(name), MTLFunctionTypeVertex, std::move(impl), nullptr, nullptr, nullptr};
}

ShaderFunction FragmentShader(std::string name, FragmentFunctionImpl impl) {
  objc::RequireArgument(impl, "FragmentShader", "impl");
  return ShaderFunction{std::move(name), MTLFunctionTypeFragment, nullptr, std::move(impl), nullptr, nullptr};
}

// span_impl is not checked: an empty one just means the function has no span form.
ShaderFunction FragmentShader(std::string name, FragmentFunctionImpl impl, FragmentSpanImpl span_impl) {
  objc::RequireArgument(impl, "FragmentShader", "impl");
  return ShaderFunction{std::move(name), MTLFunctionTypeFragment, nullptr, std::move(impl), nullptr,
                        std::move(span_impl)};
}

ShaderFunction KernelShader(std::string name, KernelFunctionImpl impl) {
  objc::RequireArgument(impl, "KernelShader", "impl");
  return ShaderFunction{std::move(name), MTLFunctionTypeKernel, nullptr, nullptr, std::move(impl), nullptr};
}

namespace {

// The outer key is the whole source text, compared exactly. The inner std::map keeps names sorted,
// which fixes the order functionNames reports.
struct Registry {
  std::mutex mutex;
  std::map<std::string, std::map<std::string, ShaderFunction>> libraries;  // source -> name -> function
};

Registry& GetRegistry() {
  // Built on first use and never destroyed, so registrations from namespace-scope initialisers in
  // any translation unit find it ready, whatever the order of static initialisation.
  static Registry* const registry = new Registry;
  return *registry;
}

}  // namespace

bool RegisterShaderLibrary(const std::string& source, std::vector<ShaderFunction> functions) {
  Registry& registry = GetRegistry();
  std::lock_guard<std::mutex> lock(registry.mutex);
  // operator[] creates an empty entry for a new source. Registering an empty vector therefore
  // makes the source known, and LibraryForSource then gives a library with no functions instead of
  // a compile failure.
  std::map<std::string, ShaderFunction>& library = registry.libraries[source];
  for (ShaderFunction& function : functions) {
    // The name is copied out first so the key is not read from a ShaderFunction that has already
    // been moved from.
    std::string name = function.name;
    library.insert_or_assign(std::move(name), std::move(function));
  }
  return true;
}

namespace internal {

std::shared_ptr<MTLLibrary> LibraryForSource(const std::string& source, std::shared_ptr<NSError>* error) {
  Registry& registry = GetRegistry();
  std::lock_guard<std::mutex> lock(registry.mutex);
  auto it = registry.libraries.find(source);
  // An unknown text is reported as a compile failure, the error a real compiler would give for
  // source it cannot build.
  if (it == registry.libraries.end()) {
    NSErrorAssign(error, NSError::errorWithDomain(
                             MTLLibraryErrorDomain, MTLLibraryErrorCompileFailure,
                             {{NSLocalizedDescriptionKey,
                               std::string("Compilation failed: no shader functions are registered "
                                           "for this library source")}}));
    return nullptr;
  }
  // The map is copied while the lock is held, so the library is a snapshot of the source's
  // functions at this moment.
  return std::make_shared<MTLLibrary>(it->second);
}

}  // namespace internal
}  // namespace platform::metal

std::shared_ptr<MTLFunction> MTLLibrary::newFunctionWithName(const std::string& name) const {
  auto it = functions_.find(name);
  if (it == functions_.end()) return nullptr;
  return std::make_shared<MTLFunction>(it->second);
}

std::vector<std::string> MTLLibrary::functionNames() const {
  std::vector<std::string> names;
  // Structured bindings over the sorted map, so names come out alphabetically: "f", "k", "v" for a
  // source that declares v, f, k.
  for (const auto& [name, function] : functions_) names.push_back(name);
  return names;
}

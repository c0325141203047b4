// The device, its libraries of registered shader functions, and pipeline creation.

#include "platform/metal/device.h"

#include <fstream>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "platform/foundation/scoped_test_folder.h"

namespace {

using platform::metal::ArgumentTable;
using platform::metal::ComputeGrid;
using platform::metal::float4;
using platform::metal::FragmentIn;
using platform::metal::VertexOut;

// These exact characters are the registry key for both newLibraryWithSource and the .metallib file
// test. The functions a library holds come from what is registered, not from the declarations
// written in the text.
constexpr char kSource[] = "vertex float4 v(); fragment float4 f(); kernel void k();";

// No test here calls these bodies; they only need to exist so each function has the implementation
// of its type.
std::vector<platform::metal::ShaderFunction> Functions() {
  return {
      platform::metal::VertexShader("v", [](uint32_t, const ArgumentTable&) { return VertexOut{}; }),
      platform::metal::FragmentShader("f", [](const FragmentIn&, const ArgumentTable&) { return float4{}; }),
      platform::metal::KernelShader("k", [](const ComputeGrid&, const ArgumentTable&) {}),
  };
}

// Runs during static initialisation, before any TEST body, so every test below finds kSource
// registered. The constant is kept only for that side effect.
[[maybe_unused]] const bool kRegistered = platform::metal::RegisterShaderLibrary(kSource, Functions());

TEST(MTLDeviceTest, SystemDefaultDeviceIsOneObjectAndTheHookHidesIt) {
  std::shared_ptr<MTLDevice> device = MTLCreateSystemDefaultDevice();
  ASSERT_NE(device, nullptr);
  // A second call gives the same device object, not a new one.
  EXPECT_EQ(MTLCreateSystemDefaultDevice(), device);
  {
    // While this object lives the factory answers null, as on a machine without a GPU. After the
    // block the same device returns (checked below), not a fresh one.
    platform::metal::ScopedSystemDefaultDeviceAvailable no_gpu(false);
    EXPECT_EQ(MTLCreateSystemDefaultDevice(), nullptr);
  }
  EXPECT_EQ(MTLCreateSystemDefaultDevice(), device);
  EXPECT_EQ(device->newCommandQueue()->device(), device);
}

TEST(MTLLibraryTest, SourceLibrariesResolveRegisteredNamesOnly) {
  auto device = MTLCreateSystemDefaultDevice();
  std::shared_ptr<NSError> error;
  auto library = device->newLibraryWithSource(kSource, nullptr, &error);
  ASSERT_NE(library, nullptr);
  EXPECT_EQ(error, nullptr);
  // The names come sorted ("f", "k", "v"), not in the source's declaration order v, f, k.
  EXPECT_EQ(library->functionNames(), (std::vector<std::string>{"f", "k", "v"}));
  ASSERT_NE(library->newFunctionWithName("v"), nullptr);
  EXPECT_EQ(library->newFunctionWithName("v")->functionType(), MTLFunctionTypeVertex);
  EXPECT_EQ(library->newFunctionWithName("k")->functionType(), MTLFunctionTypeKernel);
  // Lookup is by registered name only; any other name gives null.
  EXPECT_EQ(library->newFunctionWithName("vertexShader"), nullptr);

  EXPECT_EQ(device->newLibraryWithSource("kernel void unknown();", nullptr, &error), nullptr);
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->domain(), MTLLibraryErrorDomain);
  EXPECT_EQ(error->code(), MTLLibraryErrorCompileFailure);
  // A null error pointer is allowed; the failure then shows only as the null result.
  EXPECT_EQ(device->newLibraryWithSource("kernel void unknown();", nullptr, nullptr), nullptr);
}

TEST(MTLLibraryTest, MetallibFilesHoldTheTextOfARegisteredSource) {
  platform::foundation::ScopedTestFolder folder;
  auto device = MTLCreateSystemDefaultDevice();
  // The file holds the plain source text, so reading it gives exactly the registered kSource key.
  std::ofstream(folder.Path("shaders.metallib")) << kSource;
  std::ofstream(folder.Path("other.metallib")) << "kernel void unknown();";

  std::shared_ptr<NSError> error;
  auto library = device->newLibraryWithFile(folder.Path("shaders.metallib"), &error);
  ASSERT_NE(library, nullptr);
  EXPECT_NE(library->newFunctionWithName("k"), nullptr);

  // A file that exists but whose text is unregistered fails as a compile failure, the same as
  // newLibraryWithSource.
  EXPECT_EQ(device->newLibraryWithFile(folder.Path("other.metallib"), &error), nullptr);
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->code(), MTLLibraryErrorCompileFailure);
  // A path that does not exist and an empty path both give file-not-found. The error is reset each
  // round so an error left by an earlier call cannot pass the check.
  for (const std::string& missing : {folder.Path("missing.metallib"), std::string()}) {
    error.reset();
    EXPECT_EQ(device->newLibraryWithFile(missing, &error), nullptr);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->domain(), MTLLibraryErrorDomain);
    EXPECT_EQ(error->code(), MTLLibraryErrorFileNotFound);
  }
}

TEST(MTLLibraryTest, RegisteringASourceAgainReplacesFunctionsOfTheSameName) {
  constexpr char kSourceTwice[] = "kernel void a(); kernel void b();";
  int called = 0;
  platform::metal::RegisterShaderLibrary(
      kSourceTwice, {platform::metal::KernelShader("a", [&](const ComputeGrid&, const ArgumentTable&) { called = 1; })});
  // This adds "b" and, through insert_or_assign, replaces the first "a". Calling "a" must
  // therefore set 2, not 1.
  platform::metal::RegisterShaderLibrary(
      kSourceTwice, {platform::metal::KernelShader("a", [&](const ComputeGrid&, const ArgumentTable&) { called = 2; }),
                     platform::metal::KernelShader("b", [](const ComputeGrid&, const ArgumentTable&) {})});
  auto library = MTLCreateSystemDefaultDevice()->newLibraryWithSource(kSourceTwice, nullptr, nullptr);
  ASSERT_NE(library, nullptr);
  EXPECT_EQ(library->functionNames(), (std::vector<std::string>{"a", "b"}));
  // Calls the stored kernel directly through implementation(), without a pipeline.
  library->newFunctionWithName("a")->implementation().kernel(ComputeGrid{}, ArgumentTable{});
  EXPECT_EQ(called, 2);
}

TEST(MTLPipelineTest, PipelinesNeedFunctionsOfTheRightKind) {
  auto device = MTLCreateSystemDefaultDevice();
  auto library = device->newLibraryWithSource(kSource, nullptr, nullptr);
  const auto function = [&](const char* name) { return library->newFunctionWithName(name); };
  // A function put together by hand without the implementation of its type.
  const auto bare = [](MTLFunctionType type) {
    // The four empty members are the vertex, fragment, kernel and span implementations, so the
    // function has a type but no body.
    return std::make_shared<MTLFunction>(
        platform::metal::ShaderFunction{"bare", type, {}, {}, {}, {}});
  };
  struct Case {
    std::string name;
    std::shared_ptr<MTLFunction> vertex, fragment;
    MTLPixelFormat format;
    std::string error;  // empty: the pipeline is made
  };
  // A name that is not registered gives a null function, which fails the same way as a function of
  // the wrong kind or one without a body.
  const Case cases[] = {
      {"complete", function("v"), function("f"), MTLPixelFormatRGBA16Float, ""},
      {"unknown vertex name", function("vertexShader"), function("f"), MTLPixelFormatRGBA16Float,
       "Render pipeline needs a vertex function"},
      {"fragment as vertex", function("f"), function("f"), MTLPixelFormatRGBA16Float,
       "Render pipeline needs a vertex function"},
      {"kernel as fragment", function("v"), function("k"), MTLPixelFormatRGBA16Float,
       "Render pipeline needs a fragment function"},
      {"vertex without implementation", bare(MTLFunctionTypeVertex), function("f"),
       MTLPixelFormatRGBA16Float, "Render pipeline needs a vertex function"},
      {"fragment without implementation", function("v"), bare(MTLFunctionTypeFragment),
       MTLPixelFormatRGBA16Float, "Render pipeline needs a fragment function"},
      {"no attachment format", function("v"), function("f"), MTLPixelFormatInvalid,
       "Colour attachment 0 has no renderable pixel format (0)"},
  };
  for (const Case& c : cases) {
    auto descriptor = std::make_shared<MTLRenderPipelineDescriptor>();
    descriptor->setVertexFunction(c.vertex);
    descriptor->setFragmentFunction(c.fragment);
    descriptor->colorAttachments()[0].setPixelFormat(c.format);
    std::shared_ptr<NSError> error;
    auto pipeline = device->newRenderPipelineStateWithDescriptor(descriptor, &error);
    if (c.error.empty()) {
      ASSERT_NE(pipeline, nullptr) << c.name;
      EXPECT_EQ(pipeline->colorPixelFormat(), c.format);
      continue;
    }
    EXPECT_EQ(pipeline, nullptr) << c.name;
    ASSERT_NE(error, nullptr) << c.name;
    // Pipeline failures are reported in the library error domain.
    EXPECT_EQ(error->domain(), MTLLibraryErrorDomain) << c.name;
    EXPECT_EQ(error->localizedDescription(), c.error) << c.name;
  }

  std::shared_ptr<NSError> error;
  EXPECT_NE(device->newComputePipelineStateWithFunction(function("k"), &error), nullptr);
  EXPECT_EQ(device->newComputePipelineStateWithFunction(function("v"), &error), nullptr);
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->localizedDescription(), "Compute pipeline needs a kernel function");
  // An unknown name gives a null function; with a null error pointer the call simply returns null.
  EXPECT_EQ(device->newComputePipelineStateWithFunction(function("missing"), nullptr), nullptr);
}

}  // namespace

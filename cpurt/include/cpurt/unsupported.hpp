// cpurt: what the cpu backend does not run, refused at compile time.
//
// Textures and surfaces, cooperative launches with grid-wide synchronisation, dynamic
// parallelism and cudaLaunchKernel are declared here only so that code using them stops at
// the first use with one message that names cpurt and what to do instead, rather than with
// "was not declared" errors. Each refused type is a class template whose instantiation
// fails a static_assert; each refused function returns such a type, so the message comes at
// the line that calls it. Nothing here is instantiated by code that does not use it.
// (Cooperative groups live in <cooperative_groups.h>, which refuses them the same way.)
#pragma once

#include "streams.hpp"

// Turns a use of an unemulated feature into one readable compile error. A message macro feeds the
// static_assert of a refusal template; type aliases pick that template with a tag of their own,
// and generated function templates return it. Declaring all this instantiates none of the
// templates, so including the header costs no error; an object definition or a call needs the
// complete class and sets the assertion off. The order matters: messages come before the
// templates, and templates and tags before the aliases and calls. The helper macros are undefined
// at the end, when their text has already been expanded.
#define CPURT_NO_TEXTURES                                                                 \
  "cpurt: textures are not emulated on the cpu backend; read the buffer through a pointer " \
  "(or __ldg) instead"
#define CPURT_NO_SURFACES                                                                \
  "cpurt: surfaces are not emulated on the cpu backend; read and write the buffer through " \
  "a pointer instead"
// Messages are macros because static_assert takes a string literal before C++26; a constexpr
// pointer to characters would not do. The adjacent pieces join into one literal, so each piece
// needs its own trailing space.
#define CPURT_NO_GRID_SYNC                                                                 \
  "cpurt: cooperative launches and grid-wide synchronisation are not emulated on the cpu "   \
  "backend; end the kernel where the grid must meet and launch the rest as a second kernel " \
  "with qelcuda::launch_kernel"
#define CPURT_NO_DYNAMIC_PARALLELISM                                                         \
  "cpurt: dynamic parallelism (a kernel launching kernels) is not emulated on the cpu "       \
  "backend; launch the child grids from the host with qelcuda::launch_kernel once the parent " \
  "grid has ended"
#define CPURT_NO_LAUNCH_API                                                            \
  "cpurt: cudaLaunchKernel is not provided on the cpu backend; launch with "            \
  "qelcuda::launch_kernel(blocks, threads, kernel, args...) or, with shared memory and " \
  "a stream, qelcuda::launch_kernel(grid, block, shared_bytes, stream, kernel, args...)"

namespace cpurt::detail {

// False for every tag, but dependent on Tag, so the compiler can judge it only when a refusal
// template is instantiated. A plain false in the static_assert could be rejected as soon as the
// template is defined, which would break every program that includes this header. It must not be
// specialised to true.
template <typename Tag>
inline constexpr bool refused = false;

// Naming a specialisation, as an alias or a pointer to it does, leaves it uninstantiated. Defining
// a variable or member of the type, taking its sizeof or calling a function that returns it by
// value needs the complete class, and that fails.
template <typename Tag>
struct texture_refused {
  static_assert(refused<Tag>, CPURT_NO_TEXTURES);
};
template <typename Tag>
struct surface_refused {
  static_assert(refused<Tag>, CPURT_NO_SURFACES);
};
template <typename Tag>
struct grid_sync_refused {
  static_assert(refused<Tag>, CPURT_NO_GRID_SYNC);
};
// Also the return type of device_side_stream(), an ordinary function. Its declaration is legal
// because a return type need be complete only at a call, which is what the two device-side stream
// macros expand to.
template <typename Tag>
struct dynamic_parallelism_refused {
  static_assert(refused<Tag>, CPURT_NO_DYNAMIC_PARALLELISM);
};
template <typename Tag>
struct launch_api_refused {
  static_assert(refused<Tag>, CPURT_NO_LAUNCH_API);
};

// The tags are only template arguments, so they are declared and never defined. One per alias
// keeps the aliases distinct types: overloads on cudaArray_t and cudaMipmappedArray_t, for
// example, do not collapse into one signature.
struct texture_object_tag;
struct resource_desc_tag;
struct texture_desc_tag;
struct resource_view_desc_tag;
struct channel_desc_tag;
struct array_tag;
struct mipmapped_array_tag;
struct surface_object_tag;
// Shared by the calls that have no element type of their own; within one kind they all return the
// same specialisation.
struct call_tag;

// The device-side streams of dynamic parallelism.
dynamic_parallelism_refused<call_tag> device_side_stream();

}  // namespace cpurt::detail

// --- textures ----------------------------------------------------------------------------

using cudaTextureObject_t = cpurt::detail::texture_refused<cpurt::detail::texture_object_tag>;
using cudaResourceDesc = cpurt::detail::texture_refused<cpurt::detail::resource_desc_tag>;
using cudaTextureDesc = cpurt::detail::texture_refused<cpurt::detail::texture_desc_tag>;
using cudaResourceViewDesc =
    cpurt::detail::texture_refused<cpurt::detail::resource_view_desc_tag>;
using cudaChannelFormatDesc = cpurt::detail::texture_refused<cpurt::detail::channel_desc_tag>;
using cudaArray_t = cpurt::detail::texture_refused<cpurt::detail::array_tag>;
using cudaMipmappedArray_t = cpurt::detail::texture_refused<cpurt::detail::mipmapped_array_tag>;

// The enumerations are ordinary and compile when used alone. They exist so that code filling in a
// descriptor fails on the descriptor's type, with the cpurt message, and not also on undeclared
// constants.
enum cudaResourceType : int {
  cudaResourceTypeArray = 0,
  cudaResourceTypeMipmappedArray = 1,
  cudaResourceTypeLinear = 2,
  cudaResourceTypePitch2D = 3
};
enum cudaTextureAddressMode : int {
  cudaAddressModeWrap = 0,
  cudaAddressModeClamp = 1,
  cudaAddressModeMirror = 2,
  cudaAddressModeBorder = 3
};
enum cudaTextureFilterMode : int { cudaFilterModePoint = 0, cudaFilterModeLinear = 1 };
enum cudaTextureReadMode : int { cudaReadModeElementType = 0, cudaReadModeNormalizedFloat = 1 };
// Lets cudaCreateChannelDesc(32, 0, 0, 0, cudaChannelFormatKindFloat) resolve its arguments, so
// that the error left is the refusal of the call.
enum cudaChannelFormatKind : int {
  cudaChannelFormatKindSigned = 0,
  cudaChannelFormatKindUnsigned = 1,
  cudaChannelFormatKindFloat = 2,
  cudaChannelFormatKindNone = 3
};

// The forwarding pack accepts differing argument counts and types, so overload resolution succeeds
// and the error comes from the return type rather than as "no matching function". No definition is
// needed, since a call does not get past compilation. The expansion ends in its own semicolon, so
// uses add none.
#define CPURT_REFUSED_CALL(kind, name) \
  template <typename... Args>          \
  cpurt::detail::kind<cpurt::detail::call_tag> name(Args&&...);
// For calls that name an element type: tex2D<float>(t, x, y) sets T to float, deduces Args and
// returns kind<float>. T cannot be deduced from the arguments, so cudaCreateChannelDesc, declared
// both ways, uses this form for cudaCreateChannelDesc<float>() and the untyped one when no type is
// given.
#define CPURT_REFUSED_TYPED_CALL(kind, name) \
  template <typename T, typename... Args>    \
  cpurt::detail::kind<T> name(Args&&...);

CPURT_REFUSED_CALL(texture_refused, cudaCreateTextureObject)
CPURT_REFUSED_CALL(texture_refused, cudaDestroyTextureObject)
CPURT_REFUSED_CALL(texture_refused, cudaGetTextureObjectResourceDesc)
CPURT_REFUSED_CALL(texture_refused, cudaMallocArray)
CPURT_REFUSED_CALL(texture_refused, cudaMalloc3DArray)
CPURT_REFUSED_CALL(texture_refused, cudaMallocMipmappedArray)
CPURT_REFUSED_CALL(texture_refused, cudaFreeArray)
CPURT_REFUSED_CALL(texture_refused, cudaMemcpyToArray)
CPURT_REFUSED_CALL(texture_refused, cudaMemcpy2DToArray)
CPURT_REFUSED_CALL(texture_refused, cudaMemcpyFromArray)
CPURT_REFUSED_CALL(texture_refused, cudaMemcpy2DFromArray)
CPURT_REFUSED_CALL(texture_refused, cudaCreateChannelDesc)
CPURT_REFUSED_TYPED_CALL(texture_refused, cudaCreateChannelDesc)
CPURT_REFUSED_TYPED_CALL(texture_refused, tex1Dfetch)
CPURT_REFUSED_TYPED_CALL(texture_refused, tex1D)
CPURT_REFUSED_TYPED_CALL(texture_refused, tex2D)
CPURT_REFUSED_TYPED_CALL(texture_refused, tex3D)
CPURT_REFUSED_TYPED_CALL(texture_refused, tex1DLayered)
CPURT_REFUSED_TYPED_CALL(texture_refused, tex2DLayered)
CPURT_REFUSED_TYPED_CALL(texture_refused, tex1DLod)
CPURT_REFUSED_TYPED_CALL(texture_refused, tex2DLod)
CPURT_REFUSED_TYPED_CALL(texture_refused, tex3DLod)
CPURT_REFUSED_TYPED_CALL(texture_refused, tex2DGrad)
CPURT_REFUSED_TYPED_CALL(texture_refused, tex2Dgather)
CPURT_REFUSED_TYPED_CALL(texture_refused, texCubemap)

// --- surfaces ----------------------------------------------------------------------------

using cudaSurfaceObject_t = cpurt::detail::surface_refused<cpurt::detail::surface_object_tag>;

// Writes take the untyped form because the value is itself an argument; reads take the typed one,
// since only the explicit T says what is read.
CPURT_REFUSED_CALL(surface_refused, cudaCreateSurfaceObject)
CPURT_REFUSED_CALL(surface_refused, cudaDestroySurfaceObject)
CPURT_REFUSED_CALL(surface_refused, surf1Dwrite)
CPURT_REFUSED_CALL(surface_refused, surf2Dwrite)
CPURT_REFUSED_CALL(surface_refused, surf3Dwrite)
CPURT_REFUSED_CALL(surface_refused, surf1DLayeredwrite)
CPURT_REFUSED_CALL(surface_refused, surf2DLayeredwrite)
CPURT_REFUSED_TYPED_CALL(surface_refused, surf1Dread)
CPURT_REFUSED_TYPED_CALL(surface_refused, surf2Dread)
CPURT_REFUSED_TYPED_CALL(surface_refused, surf3Dread)
CPURT_REFUSED_TYPED_CALL(surface_refused, surf1DLayeredread)
CPURT_REFUSED_TYPED_CALL(surface_refused, surf2DLayeredread)

// --- cooperative launches, dynamic parallelism, the launch API ---------------------------

CPURT_REFUSED_CALL(grid_sync_refused, cudaLaunchCooperativeKernel)
CPURT_REFUSED_CALL(grid_sync_refused, cudaLaunchCooperativeKernelMultiDevice)

CPURT_REFUSED_CALL(dynamic_parallelism_refused, cudaGetParameterBuffer)
CPURT_REFUSED_CALL(dynamic_parallelism_refused, cudaGetParameterBufferV2)
CPURT_REFUSED_CALL(dynamic_parallelism_refused, cudaLaunchDevice)
CPURT_REFUSED_CALL(dynamic_parallelism_refused, cudaLaunchDeviceV2)
#define cudaStreamTailLaunch (::cpurt::detail::device_side_stream())
#define cudaStreamFireAndForget (::cpurt::detail::device_side_stream())

CPURT_REFUSED_CALL(launch_api_refused, cudaLaunchKernel)
CPURT_REFUSED_CALL(launch_api_refused, cudaLaunchKernelEx)

#undef CPURT_REFUSED_CALL
#undef CPURT_REFUSED_TYPED_CALL
#undef CPURT_NO_TEXTURES
#undef CPURT_NO_SURFACES
#undef CPURT_NO_GRID_SYNC
#undef CPURT_NO_DYNAMIC_PARALLELISM
#undef CPURT_NO_LAUNCH_API

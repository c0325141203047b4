/*
 * Implements material properties, materials and geometries as records, each guarded by its own
 * mutex. A material property holds one kind of contents at a time: a colour, a retained Core
 * Foundation object or an image name. Every setter first clears all three through the CFTypeRef
 * overload. Material settings are getter/setter pairs generated by a macro. A geometry keeps a
 * fixed kind and bounding box, plus a material list that firstMaterial fills on demand. The free
 * functions build boxes, planes and spheres centred on the origin.
 */
#include "platform/scenekit/scn_geometry.h"

#include <utility>

#include "platform/objc/null_argument.h"

SCNMaterialProperty::~SCNMaterialProperty() {
  // This balances the CFRetain taken when the object was set.
  if (object_ != nullptr) CFRelease(object_);
}

std::shared_ptr<UIColor> SCNMaterialProperty::color() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return color_;
}

CFTypeRef SCNMaterialProperty::object() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return object_;
}

std::string SCNMaterialProperty::imageName() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return image_name_;
}

void SCNMaterialProperty::setContents(std::shared_ptr<UIColor> color) {
  // Passing null releases any held object and empties the colour and name. The colour is stored
  // afterwards, under a separate lock.
  setContents(CFTypeRef{nullptr});
  std::lock_guard<std::mutex> lock(mutex_);
  color_ = std::move(color);
}

void SCNMaterialProperty::setContents(CFTypeRef object) {
  // The object is retained before the swap and the old one released after unlocking, so no CF call
  // runs under the mutex. Setting the object already held retains it first and then releases it,
  // leaving the count unchanged.
  if (object != nullptr) CFRetain(object);
  CFTypeRef old;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    old = std::exchange(object_, object);
    color_ = nullptr;
    image_name_.clear();
  }
  if (old != nullptr) CFRelease(old);
}

void SCNMaterialProperty::setContents(const std::string& image_name) {
  // Clears every kind of contents first; the name is written afterwards.
  setContents(CFTypeRef{nullptr});
  std::lock_guard<std::mutex> lock(mutex_);
  image_name_ = image_name;
}

const std::string SCNLightingModelBlinn = "blinn";
const std::string SCNLightingModelConstant = "constant";

// Expands to a locked getter and setter for one member; the getter returns a copy.
#define QM_LOCKED_PROPERTY(Class, Type, getter, setter, member) \
  Type Class::getter() const {                                  \
    std::lock_guard<std::mutex> lock(mutex_);                   \
    return member;                                              \
  }                                                             \
  void Class::setter(Type value) {                              \
    std::lock_guard<std::mutex> lock(mutex_);                   \
    member = value;                                             \
  }
QM_LOCKED_PROPERTY(SCNMaterial, long, colorBufferWriteMask, setColorBufferWriteMask, color_mask_)
QM_LOCKED_PROPERTY(SCNMaterial, bool, isDoubleSided, setDoubleSided, double_sided_)
QM_LOCKED_PROPERTY(SCNMaterial, bool, writesToDepthBuffer, setWritesToDepthBuffer, writes_depth_)
QM_LOCKED_PROPERTY(SCNMaterial, bool, readsFromDepthBuffer, setReadsFromDepthBuffer, reads_depth_)
QM_LOCKED_PROPERTY(SCNMaterial, std::string, lightingModelName, setLightingModelName,
                   lighting_model_)
#undef QM_LOCKED_PROPERTY

std::string SCNMaterial::name() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return name_;
}

void SCNMaterial::setName(const std::string& name) {
  std::lock_guard<std::mutex> lock(mutex_);
  name_ = name;
}

std::vector<std::shared_ptr<SCNMaterial>> SCNGeometry::materials() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return materials_;
}

void SCNGeometry::setMaterials(std::vector<std::shared_ptr<SCNMaterial>> materials) {
  // Every material is checked before anything is assigned, so a null one throws and leaves the
  // list untouched.
  for (const auto& m : materials) {
    platform::objc::RequireArgument(m, "SCNGeometry::setMaterials", "materials");
  }
  std::lock_guard<std::mutex> lock(mutex_);
  materials_ = std::move(materials);
}

std::shared_ptr<SCNMaterial> SCNGeometry::firstMaterial() {
  std::lock_guard<std::mutex> lock(mutex_);
  // The default material is created under the lock, so concurrent first calls all get the same
  // one.
  if (materials_.empty()) materials_.push_back(SCNMaterial::material());
  return materials_.front();
}

std::shared_ptr<SCNGeometry> SCNBox(float width, float height, float length) {
  // Each half-extent is placed on both sides of the origin: SCNBox(2, 4, 6) gives corners (−1, −2,
  // −3) and (1, 2, 3).
  return std::make_shared<SCNGeometry>("box", SCNVector3{-width / 2, -height / 2, -length / 2},
                                       SCNVector3{width / 2, height / 2, length / 2});
}

std::shared_ptr<SCNGeometry> SCNPlane(float width, float height) {
  // The plane has zero depth, so both corners lie at z = 0.
  return std::make_shared<SCNGeometry>("plane", SCNVector3{-width / 2, -height / 2, 0},
                                       SCNVector3{width / 2, height / 2, 0});
}

std::shared_ptr<SCNGeometry> SCNSphere(float radius) {
  return std::make_shared<SCNGeometry>("sphere", SCNVector3{-radius, -radius, -radius},
                                       SCNVector3{radius, radius, radius});
}

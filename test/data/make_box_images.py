"""Makes box.png and box_in_scene.png, the object and scene images of the sift demonstration.

The object is a crop of a photograph that Matplotlib ships; the scene shows it under the known
homography HOMOGRAPHY (object pixel (x, y) to scene pixel (x, y)) on a textured background of its
own, with a little noise. Run from anywhere: python test/data/make_box_images.py
"""
import pathlib

import cv2
import matplotlib.cbook
import numpy
from PIL import Image

HERE = pathlib.Path(__file__).resolve().parent
OBJECT_FILE = HERE / "box.png"
SCENE_FILE = HERE / "box_in_scene.png"

CROP = (150, 70, 350, 310)  # left, top, right, bottom in the photograph
OBJECT_SCALE = 0.6
SCENE_SIZE = (300, 240)  # width, height

# Rotation by 12 degrees, scaling by 0.9, a slight perspective and a shift into the scene.
HOMOGRAPHY = numpy.array([
    [0.8803, -0.1871, 95.0],
    [0.1871, 0.8803, 28.0],
    [0.0002, -0.0001, 1.0],
])


def object_image():
    with matplotlib.cbook.get_sample_data("grace_hopper.jpg") as file:
        photo = Image.open(file).convert("RGB")
    crop = photo.crop(CROP)
    size = (round(crop.width * OBJECT_SCALE), round(crop.height * OBJECT_SCALE))
    return numpy.array(crop.resize(size, Image.Resampling.LANCZOS))


def background(rng):
    width, height = SCENE_SIZE
    texture = rng.normal(0.0, 1.0, (height // 8, width // 8, 3)).astype(numpy.float32)
    texture = cv2.resize(texture, (width, height), interpolation=cv2.INTER_CUBIC)
    texture = cv2.GaussianBlur(texture, (0, 0), 3.0)
    texture = (texture - texture.min()) / (texture.max() - texture.min())
    return 40.0 + 160.0 * texture


def scene_image(thing, rng):
    width, height = SCENE_SIZE
    warped = cv2.warpPerspective(thing.astype(numpy.float32), HOMOGRAPHY, (width, height), flags=cv2.INTER_LINEAR)
    mask = cv2.warpPerspective(numpy.ones(thing.shape[:2], numpy.float32), HOMOGRAPHY, (width, height),
                               flags=cv2.INTER_LINEAR)[..., numpy.newaxis]
    scene = mask * warped + (1.0 - mask) * background(rng)
    scene += rng.normal(0.0, 2.0, scene.shape)
    return numpy.clip(numpy.rint(scene), 0, 255).astype(numpy.uint8)


def main():
    rng = numpy.random.default_rng(20261214)
    thing = object_image()
    Image.fromarray(thing).save(OBJECT_FILE, optimize=True)
    Image.fromarray(scene_image(thing, rng)).save(SCENE_FILE, optimize=True)


if __name__ == "__main__":
    main()

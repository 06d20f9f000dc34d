# Fixture folders of the benchmarks, sourced by bench/*.sh. Each builder
# writes its folder once and marks it complete; $bench must name
# build/bin/bench_import (its --make-jpeg writes the base images).

tag_jpeg() {
  local keywords=()
  for i in $(seq 1 30); do keywords+=("-XMP-dc:Subject=keyword number $i"); done
  exiftool -q -overwrite_original \
    -Make="Benchmark Camera Co." -Model="BC-1" -DateTimeOriginal="2024:05:01 10:20:30" \
    -ExposureTime=1/250 -FNumber=8 -ISO=100 -FocalLength=35 -Artist="A. Photographer" \
    -Copyright="(c) A. Photographer" -ImageDescription="A quiet harbour at dawn" \
    -XMP-dc:Title="Harbour at dawn" -XMP-dc:Description="Fishing boats in a quiet harbour at dawn" \
    -XMP-dc:Creator="A. Photographer" -XMP-photoshop:City="Porto" "${keywords[@]}" "$1"
}

make_folder() {  # folder count width height
  local folder=$1 count=$2
  [ -e "$folder/.complete" ] && return
  rm -rf "$folder" && mkdir -p "$folder"
  "$bench" --make-jpeg "$folder/base.jpg" "$3" "$4"
  tag_jpeg "$folder/base.jpg"
  python3 - "$folder" "$count" <<'PY'
import os, shutil, sys
folder, count = sys.argv[1], int(sys.argv[2])
base = os.path.join(folder, "base.jpg")
for i in range(count):
    shutil.copyfile(base, os.path.join(folder, f"IMG_{i:05d}.jpg"))
os.remove(base)
PY
  touch "$folder/.complete"
}

# Distinct files: each its own size, camera, date, texts, keywords and IPTC.
make_distinct_folder() {  # folder count
  local folder=$1 count=$2
  [ -e "$folder/.complete" ] && return
  rm -rf "$folder" && mkdir -p "$folder"
  python3 - "$bench" "$folder" "$count" <<'PY'
import concurrent.futures, os, random, subprocess, sys
bench, folder, count = sys.argv[1], sys.argv[2], int(sys.argv[3])
JOBS = 6  # the base images and the tagging run in this many processes at once
rng = random.Random(26)
words = ("harbour dawn boat sea quiet fishing net rope gull mist pier lighthouse tide wave sail "
         "mast anchor dock village coast rock cliff sand shell storm cloud sky sunrise sunset reflection "
         "water blue orange travel europe porto summer winter calm morning evening light colour").split()
images, tagging = [], [[] for _ in range(JOBS)]
for i in range(count):
    path = os.path.join(folder, f"DSC_{i:05d}.jpg")
    width, height = rng.randrange(420, 720), rng.randrange(300, 540)
    images.append([bench, "--make-jpeg", path, str(width), str(height)])
    args = tagging[i % JOBS]
    keywords = rng.sample(words, 25) + [f"tag {i} {k}" for k in range(rng.randrange(0, 21))]
    title = " ".join(rng.sample(words, rng.randrange(3, 8))).capitalize()
    args += [f"-Make=Maker {i % 7}", f"-Model=Camera {i % 13}",
             f"-DateTimeOriginal=20{10 + i % 15}:{1 + i % 12:02d}:{1 + i % 28:02d} 10:{i % 60:02d}:30",
             f"-ExposureTime=1/{rng.choice((60, 125, 250, 500, 1000))}", f"-FNumber={rng.choice((2.8, 4, 5.6, 8, 11))}",
             f"-ISO={rng.choice((100, 200, 400, 800))}", f"-Artist=Photographer {i % 5}",
             f"-XMP-dc:Title={title}", f"-XMP-dc:Description={title} seen from the {rng.choice(words)}",
             f"-IPTC:ObjectName={title[:64]}", f"-IPTC:City=City {i % 31}", "-IPTC:CodedCharacterSet=UTF8"]
    args += [f"-XMP-dc:Subject={k}" for k in keywords]
    args += [f"-IPTC:Keywords={k[:64]}" for k in keywords[:rng.randrange(5, 20)]]
    args += ["-q", "-overwrite_original", path, "-execute"]
with concurrent.futures.ThreadPoolExecutor(JOBS) as pool:
    list(pool.map(lambda argv: subprocess.run(argv, check=True), images))
def tag(job):
    name = os.path.join(folder, f"tags{job}.args")
    with open(name, "w") as f:
        f.write("\n".join(tagging[job]) + "\n")
    subprocess.run(["exiftool", "-@", name], check=True, stdout=subprocess.DEVNULL)
    os.remove(name)
with concurrent.futures.ThreadPoolExecutor(JOBS) as pool:
    list(pool.map(tag, range(JOBS)))
PY
  touch "$folder/.complete"
}

"""Encode and decode one typical step with the kit, against protobuf building the same message.

The step is a dict of 20 floats, a 64x64 float32 array and a Discrete action. The kit's time
covers the whole trip: Serializer.serialize, the bytes on the wire, parsing them and
Deserializer.deserialize. The floor is protobuf alone building the same message from ready
values (the array's bytes already taken) and serializing it, the faster of nested constructor
arguments and field assignment. Prints the median ratio of the two over alternating rounds.
"""

import statistics
import timeit

import numpy as np
import gymnasium.spaces as gs
from paired import alternate, show

from nuvra_core.networking.deserializer import Deserializer
from nuvra_core.networking.serializer import Serializer
from nuvra_core.proto.brevantic.v1 import main_pb2 as proto


def typical_step():
    sensors = {f"sensor_{i}": float(i) * 0.5 for i in range(20)}
    image = np.random.default_rng(0).random((64, 64), dtype=np.float32)
    action = gs.Discrete(5, seed=0).sample()
    return {"sensors": sensors, "image": image, "action": action}


def kit_trip(step):
    wire = Serializer.serialize(step).SerializeToString()
    return Deserializer.deserialize(proto.DataType.FromString(wire))


def floor_by_constructors(sensors, image_bytes, action):
    DataType = proto.DataType
    sensor_map = proto.DataTypeMap(values={k: DataType(double=v) for k, v in sensors.items()}, keys=list(sensors))
    message = DataType(
        map=proto.DataTypeMap(
            values={
                "sensors": DataType(map=sensor_map),
                "image": DataType(array=proto.DataTypeArray(values=image_bytes, dtype="float32", shape=[64, 64])),
                "action": DataType(int64=action),
            },
            keys=["sensors", "image", "action"],
        )
    )
    return message.SerializeToString()


def floor_by_assignment(sensors, image_bytes, action):
    message = proto.DataType()
    top = message.map
    sensor_map = top.values["sensors"].map
    values = sensor_map.values
    for k, v in sensors.items():
        values[k].double = v
    sensor_map.keys.extend(sensors)
    array = top.values["image"].array
    array.values = image_bytes
    array.dtype = "float32"
    array.shape.extend((64, 64))
    top.values["action"].int64 = action
    top.keys.extend(("sensors", "image", "action"))
    return message.SerializeToString()


def per_call(fn, number=2000):
    return timeit.timeit(fn, number=number) / number


def main():
    step = typical_step()
    back = kit_trip(step)
    assert back["sensors"] == step["sensors"] and np.array_equal(back["image"], step["image"])
    image_bytes = step["image"].tobytes()
    action = int(step["action"])
    floors = (floor_by_constructors, floor_by_assignment)
    # The same message (map entries may be written in another order).
    built = [proto.DataType.FromString(f(step["sensors"], image_bytes, action)) for f in floors]
    assert built[0] == built[1], "the protobuf floors must build the same message"
    # The floor of a round is the faster of protobuf's two ways to build the same bytes.
    pairs = alternate(lambda: per_call(lambda: kit_trip(step)),
                      lambda: min(per_call(lambda f=f: f(step["sensors"], image_bytes, action)) for f in floors))
    show("ratio kit/protobuf", pairs, f"  kit encode+decode {statistics.median(pairs.kit) * 1e6:.1f} us, "
         f"protobuf build+serialize {statistics.median(pairs.base) * 1e6:.1f} us")


if __name__ == "__main__":
    main()

from nuvra_core.utils import probekit


def test_filters_split_sensors_by_lambda(make_sensors):
    first, third = make_sensors("a", "c", mapping=lambda o: 1)
    (second,) = make_sensors("b")
    sensors = [first, second, third]
    assert probekit.get_mapped_sensors(sensors) == [first, third]
    assert probekit.get_unmapped_sensors(iter(sensors)) == [second]
